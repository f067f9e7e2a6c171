#pragma once
// Preparing this computer before the main screens: the notes engine, the notes model and the
// Whisper model.

namespace pallorin {}  // namespace pallorin

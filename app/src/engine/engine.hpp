#pragma once
// The local Ollama engine: its base address, the HTTP calls, streamed generation, model lists and
// pulls, and meeting notes.

namespace pallorin {}  // namespace pallorin

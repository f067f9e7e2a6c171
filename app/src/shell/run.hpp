#pragma once

namespace pallorin {

// Builds the configuration, opens the window, runs the main loop; ends the process when the
// window closes. Never returns.
[[noreturn]] void run();

}  // namespace pallorin

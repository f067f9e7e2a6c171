#pragma once
// The page's whole view of the program: window.__PALLORIN__ with invoke, listen, convertFileSrc
// and dialog.open, injected before any of the page's own scripts run.

#include <deque>
#include <string>
#include <string_view>

namespace pallorin {

// The name of the script message channel the bridge posts to.
inline constexpr const char* kBridgeChannel = "pallorin";

// The bridge's source. `playback_base` is the playback server's base URL ("" when none runs,
// and convertFileSrc then throws).
std::string bridge_script(std::string_view playback_base);

// The script that hands a batch of answers and events (each one JSON object) to the page, in
// their order. Characters beyond ASCII are written as \u escapes.
std::string delivery_script(const std::deque<std::string>& messages);

}  // namespace pallorin

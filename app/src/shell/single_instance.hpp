#pragma once
// A second start on a data folder that a running window holds asks that window, over the
// session bus, to come forward. Each data folder has a bus name of its own, so programs on
// different folders never answer for each other.

#include <filesystem>
#include <functional>

namespace pallorin {

// The second start: true when the running program on `data_dir` answered and brings its window
// forward. False without a session bus, without an answer within a short while, or when that
// program's exit has begun.
bool present_running_window(const std::filesystem::path& data_dir);

// The first start, once it holds the folder's lock: answers later starts by calling `present`
// on the main thread, and with an error when it answers false (the window is closing) or the exit
// has begun. Does nothing without a session bus.
void offer_window_presentation(const std::filesystem::path& data_dir, std::function<bool()> present);

}  // namespace pallorin

#pragma once
// The program's exit, whatever ends it, waits on a few things in turn, each for a bounded while.
// Their sum is the longest an exit takes: a second start on the same data folder outwaits it
// before it calls the first program stuck.

#include <chrono>

#include "platform/process.hpp"

namespace pallorin {

// A running recording is stopped through the recorder and stored within this. The test program
// replaces it with its recorder wait, as it replaces the recorder's other waits.
inline constexpr std::chrono::seconds kExitRecorderStopWait{20};

// A recorder killed at the end of the stop's limit is waited for (its reader allows it a few
// seconds) and its recording stored: this much more at most.
inline constexpr std::chrono::seconds kKilledRecorderStoreWait{8};

// A recorder given up while it armed is killed and gone within moments; past this the exit goes
// on without it.
inline constexpr std::chrono::seconds kGivenUpRecorderWait{2};

// A command that writes an event while it holds the library (the test program's output to a
// reader that stopped reading) must not hold the end up for ever.
inline constexpr std::chrono::seconds kExitLibraryWait{5};

// The longest the exit takes when its recorder's stop may take `recorder_stop_wait`: every wait
// above, one after the other, then kChildrenGoneWait for the killed children of the jobs. What
// else it does (removing temporaries, ending the notes engine) takes moments.
constexpr std::chrono::milliseconds longest_exit(std::chrono::milliseconds recorder_stop_wait) {
    return recorder_stop_wait + kKilledRecorderStoreWait + kGivenUpRecorderWait + kExitLibraryWait +
           kChildrenGoneWait;
}

inline constexpr std::chrono::milliseconds kLongestExit = longest_exit(kExitRecorderStopWait);

}  // namespace pallorin

#pragma once
// Opening the real sources of a recording: the default microphone and the system audio, or the
// test tone in their place when the environment asks for it.

#include <expected>
#include <string>

#include "session.hpp"
#include "source_helpers.hpp"

namespace pallorin {

// The opener the program uses: the test tone when PALLORIN_TEST_TONE asks for it (read afresh for
// every entry), else the microphone or the system audio.
std::expected<OpenedSource, std::string> open_recording_source(Source kind);

std::expected<OpenedSource, std::string> open_microphone();
std::expected<OpenedSource, std::string> open_system_audio();

}  // namespace pallorin

// The speaker program's output lines ("0.318 -- 6.865 speaker_00"), whatever it prints.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "whisper/speakers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    // Any bytes at all reach the parser; nothing it returns is checked, so only a crash or
    // sanitizer finding counts.
    const auto turns = pallorin::parse_speaker_turns(output);
    // A fixed segment spanning 0 to 5000 is matched against whatever turns were parsed, including
    // none.
    pallorin::Segment segment{0, 5000, "text", ""};
    (void)pallorin::best_overlap_label(segment, turns);
    return 0;
}

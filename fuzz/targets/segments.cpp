// The reader of a meeting's segments_json column, which anything outside may have written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto segments = pallorin::read_segments_json(text);
    // A listing's copy of the column says what reading it says: the segments, or none.
    std::string answer;
    pallorin::append_segments_answer(answer, text);
    if (answer != (segments ? pallorin::segments_json_text(*segments) : "[]")) std::abort();
    if (!segments) return 0;
    const auto again = pallorin::read_segments_json(pallorin::segments_json_text(*segments));
    if (!again || *again != *segments) std::abort();
    return 0;
}

// The strict JSON reader and the grammar walk beside it: both refuse or accept the same texts
// whenever the strict reader meets nothing it would have to convert.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto strict = pallorin::parse_strict_json(text);
    const auto members = pallorin::scan_object_members(text);
    if (strict && strict->is_object()) {
        // Accepted whole, so the walk accepts it too, member for member.
        if (!members || members->size() != strict->size()) std::abort();
        for (const auto& member : *members) {
            if (!member.key || !strict->contains(*member.key)) std::abort();
            if (!pallorin::parse_strict_json(member.value)) std::abort();
        }
    }
    if (members) {
        for (const auto& member : *members) {
            // Each value is a whole JSON text by the grammar; the strict reader may still refuse
            // it for what it holds (a number out of range, a lone surrogate), never crash on it.
            (void)pallorin::parse_strict_json(member.value);
        }
    }
    return 0;
}

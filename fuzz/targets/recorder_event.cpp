// The host's reader of the recorder's event lines. What it accepts must write back to a line
// that reads as the same event.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/recorder_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto event = pallorin::parse_recorder_event(line);
    if (!event) return 0;
    // A number too large for a float reads as infinity, which is written as null: no round trip.
    if (const auto* level = std::get_if<pallorin::Event::Level>(&event->value)) {
        if (!std::isfinite(level->rms) || !std::isfinite(level->peak)) return 0;
    }
    const std::string written = pallorin::event_json(*event);
    const auto again = pallorin::parse_recorder_event(written);
    if (!again) std::abort();
    if (pallorin::event_json(*again) != written) std::abort();
    return 0;
}

// The recorder's command line: any bytes the desktop side (or anyone with the pipe) may write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto command = pallorin::parse_command(line);
    // A rec_start never holds a source other than the two known ones.
    if (command && command->value.index() == 0) {
        for (auto source : std::get<pallorin::Command::RecStart>(command->value).sources) {
            if (source != pallorin::Source::Mic && source != pallorin::Source::System) std::abort();
        }
    }
    return 0;
}

// The reader of settings.json. Whatever it reads must write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = pallorin::parse_settings_text(text);
    if (!settings) return 0;
    const auto again = pallorin::parse_settings_text(pallorin::settings_file_text(*settings));
    // Text that is not UTF-8 cannot be in an accepted file, so nothing is replaced on the way.
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}

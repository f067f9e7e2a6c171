// Model names read from a model store's folder names: the input's '/'-separated parts are the
// raw names below `manifests`, any bytes at all; a second input after a zero byte is a wanted name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "runtime/model_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view wanted;
    if (auto zero = input.find('\0'); zero != std::string_view::npos) {
        wanted = input.substr(zero + 1);
        input = input.substr(0, zero);
    }
    std::vector<std::string> components;
    for (std::size_t start = 0;;) {
        const auto slash = input.find('/', start);
        components.emplace_back(input.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const auto name = pallorin::manifest_model_name(components);
    if (name) {
        // A name is always text and always "name:tag".
        if (!pallorin::is_valid_utf8(*name) || name->find(':') == std::string::npos) std::abort();
        // A name matches itself.
        if (!pallorin::model_name_matches(*name, *name)) std::abort();
        (void)pallorin::usable_for_notes(*name);
    }
    (void)pallorin::model_name_matches(name.value_or(""), wanted);
    return 0;
}

// The program's own URL scheme: a request path answers an embedded file or 404, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/ui_assets.hpp"
#include "shell/asset_scheme.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto answer = pallorin::answer_asset_request(path);
    if (answer.status == 404) return 0;
    if (answer.status != 200) std::abort();  // the embedded table always decodes
    // Only a key of the table is ever answered, with its whole file.
    bool found = false;
    for (const auto& asset : pallorin::ui_asset_table()) found = found || answer.body.size() == asset.size;
    if (!found) std::abort();
    (void)pallorin::is_app_url(path);
    (void)pallorin::content_type_for(path);
    return 0;
}

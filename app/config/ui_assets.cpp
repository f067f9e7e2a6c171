#include "config/ui_assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "config/app_config.hpp"

namespace pallorin {

const AppConfig& build_app_context() { return kAppConfig; }

const UiAsset* find_ui_asset(std::string_view key) {
    const auto table = ui_asset_table();
    // The generator writes the table ordered by key.
    const auto it = std::lower_bound(table.begin(), table.end(), key,
                                     [](const UiAsset& asset, std::string_view k) { return asset.key < k; });
    if (it == table.end() || it->key != key) return nullptr;
    return &*it;
}

std::expected<std::string, std::string> decode_ui_asset(const UiAsset& asset) {
    // One spare byte lets a stream that is longer than recorded show up as an error.
    std::string out(asset.size + 1, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return std::unexpected("Couldn't decode the page file " + std::string(asset.key) + ".");
    }
    out.resize(decoded);
    return out;
}

}  // namespace pallorin

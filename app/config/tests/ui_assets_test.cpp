/*
 * Checks the generated asset table against the built front-end folder named by
 * PALLORIN_UI_DIST_DIR. Every entry must decode to its file's exact bytes, the keys must be
 * exactly the folder's files in strict order, lookup must accept only exact keys, and damaged
 * streams must be refused. The start page must load only assets found in the table. The last test
 * pins the fixed identity and window values and the icon's byte count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "config/app_config.hpp"
#include "config/ui_assets.hpp"

namespace fs = std::filesystem;
using namespace pallorin;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a size
// mismatch in the test rather than as a separate error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds keys exactly as the generator does: "/" plus the path relative to the folder with forward
// slashes, so "assets/app.js" becomes "/assets/app.js".
std::set<std::string> dist_keys() {
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(PALLORIN_UI_DIST_DIR)) {
        if (entry.is_regular_file()) keys.insert("/" + fs::relative(entry.path(), PALLORIN_UI_DIST_DIR).generic_string());
    }
    return keys;
}

}  // namespace

TEST(UiAssetTable, EveryEntryDecodesToItsFileByteForByte) {
    ASSERT_FALSE(ui_asset_table().empty());
    for (const auto& asset : ui_asset_table()) {
        SCOPED_TRACE(std::string(asset.key));
        auto decoded = decode_ui_asset(asset);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        // substr(1) drops the leading "/" so the key joins the folder as a relative path; a path
        // starting with "/" would replace the folder instead of extending it.
        const auto on_disk = read_file(fs::path(PALLORIN_UI_DIST_DIR) / std::string(asset.key).substr(1));
        EXPECT_EQ(decoded->size(), on_disk.size());
        // Checked as a plain true or false so a mismatch does not print both whole files.
        EXPECT_TRUE(*decoded == on_disk);
    }
}

TEST(UiAssetTable, HoldsExactlyTheBuiltFilesInKeyOrder) {
    std::set<std::string> table_keys;
    // Starts empty, which sorts before any key beginning with "/", so the first entry always
    // passes; the strict less-than also fails on a duplicate key.
    std::string previous;
    for (const auto& asset : ui_asset_table()) {
        EXPECT_TRUE(asset.key.starts_with("/")) << asset.key;
        EXPECT_LT(previous, std::string(asset.key)) << "table not ordered by key";
        previous = asset.key;
        table_keys.insert(std::string(asset.key));
    }
    EXPECT_EQ(table_keys, dist_keys());
}

TEST(UiAssetTable, FindsOnlyExactKeys) {
    ASSERT_NE(find_ui_asset("/index.html"), nullptr);
    EXPECT_EQ(find_ui_asset("/index.html")->key, "/index.html");
    // Lookup does no normalising: a missing slash, a bare "/", a different case, a trailing slash
    // and an unresolved ".." must all miss, as must a file that was never built.
    for (const char* missing : {"index.html", "/", "", "/INDEX.HTML", "/index.html/", "/favicon.ico",
                                "/assets/../index.html"}) {
        EXPECT_EQ(find_ui_asset(missing), nullptr) << missing;
    }
}

// The start page names one script module and one style sheet, both in the table, and loads
// nothing else.
TEST(UiAssetTable, StartPageLoadsItsOneScriptAndStyleFromTheTable) {
    auto page = decode_ui_asset(*find_ui_asset("/index.html"));
    ASSERT_TRUE(page.has_value());
    const std::regex script(R"re(<script[^>]*type="module"[^>]*src="([^"]+)")re");
    const std::regex style(R"re(<link[^>]*rel="stylesheet"[^>]*href="([^"]+)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*page, m, script));
    EXPECT_NE(find_ui_asset(m[1].str()), nullptr) << m[1].str();
    ASSERT_TRUE(std::regex_search(*page, m, style));
    EXPECT_NE(find_ui_asset(m[1].str()), nullptr) << m[1].str();

    const auto count = [&](const char* pattern) {
        const std::regex tag(pattern);
        return std::distance(std::sregex_iterator(page->begin(), page->end(), tag), std::sregex_iterator());
    };
    // The count of one rules out any script or link beyond the two found above; \b keeps longer
    // tag names from counting.
    EXPECT_EQ(count("<script\\b"), 1) << *page;
    EXPECT_EQ(count("<link\\b"), 1) << *page;
}

TEST(UiAssetTable, DamagedStreamsAreRefused) {
    const UiAsset& page = *find_ui_asset("/index.html");
    ASSERT_GT(page.brotli.size(), 4u);
    // Dropping the last two bytes leaves an incomplete stream, which must be reported rather than
    // returned as a shorter file.
    const UiAsset truncated{page.key, page.brotli.first(page.brotli.size() - 2), page.size};
    EXPECT_FALSE(decode_ui_asset(truncated).has_value());
    // A recorded size one short is caught by the spare output byte in decode_ui_asset.
    const UiAsset wrong_size{page.key, page.brotli, page.size - 1};
    EXPECT_FALSE(decode_ui_asset(wrong_size).has_value());
}

TEST(AppConfig, WindowAndIdentity) {
    const AppConfig& config = build_app_context();
    EXPECT_EQ(config.product_name, "Pallorin");
    EXPECT_EQ(config.version, "0.1.16");
    EXPECT_EQ(config.identifier, "com.pallorin.app");
    EXPECT_EQ(config.description, "Pallorin \xE2\x80\x94 private on-device meeting transcriber");
    EXPECT_EQ(config.window.title, "Pallorin");
    EXPECT_EQ(config.window.url, "index.html");
    EXPECT_EQ(config.window.width, 1120);
    EXPECT_EQ(config.window.height, 800);
    EXPECT_EQ(config.window.min_width, 390);
    EXPECT_EQ(config.window.min_height, 640);
    // The window URL has no leading slash; adding one gives its table key.
    EXPECT_NE(find_ui_asset("/" + std::string(config.window.url)), nullptr);
    // 4096 is 32 × 32 pixels times 4 bytes of RGBA.
    EXPECT_EQ(default_window_icon().size(), 4096u);
}

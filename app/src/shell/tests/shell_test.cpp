/*
 * Tests the shell's answers to the page: content types and bodies of the asset scheme, which URLs
 * count as the app's own origin, which paths the playback server will serve, the JSON shape of
 * answers and events, the scripts that carry data into the page, and file-dialog patterns. Each
 * test drives free functions with a fixed table of inputs and wanted results, and uses a temporary
 * folder only where real files are needed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <deque>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/ui_assets.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge_script.hpp"
#include "shell/file_patterns.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/playback_server.hpp"
#include "common/testing/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace pallorin;

namespace {

using TempFolder = pallorin::test_support::TempFolder;

// The four bytes are not a whole WAV file; the playback cases below only need a regular file with
// the given name.
void touch(const fs::path& path) { std::ofstream(path) << "RIFF"; }

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.', slashes included,
// with capital hex digits: "/a b" gives "%2Fa%20b", since '/' is 0x2F and the space is 0x20.
std::string escape(const fs::path& path) {
    std::string out;
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// The extension decides alone and in any letter case (".PNG" gives image/png); a dot in a folder
// name ("/assets.d/README") or no extension at all falls back to application/octet-stream.
TEST(AssetScheme, ContentTypesByExtension) {
    struct Case {
        std::string_view key;
        std::string_view want;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-6Q2HqB2x.js", "text/javascript; charset=utf-8"},
        {"/assets/index-C_YjD3w1.css", "text/css; charset=utf-8"},
        {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
        {"/assets/share-tech-mono-latin-400-normal-15MgdvEM.woff", "font/woff"},
        {"/assets/logo-on-dark-K848uHC3.PNG", "image/png"},
        {"/assets/icon.svg", "image/svg+xml"},
        {"/assets.d/README", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.want) << c.key;
}

// "%2E" decodes to '.', so the encoded key still finds the page; the 404 cases cover the root, an
// empty path, an unknown key, an encoded NUL, a trailing slash, an encoded slash that would make
// "//index.html", and a key without its leading slash.
TEST(AssetScheme, AnswersKeysDecodedAndEverythingElseWith404) {
    const auto page = answer_asset_request("/index.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, *decode_ui_asset(*find_ui_asset("/index.html")));
    // The scheme hands paths over still percent-encoded.
    EXPECT_EQ(answer_asset_request("/index%2Ehtml").status, 200);
    for (const char* path : {"/", "", "/favicon.ico", "/index.html%00", "/index.html/", "/%2Findex.html", "index.html"}) {
        EXPECT_EQ(answer_asset_request(path).status, 404) << path;
    }
}

// Only the pallorin scheme with the host exactly "localhost" passes: a longer host, a user part
// before '@', another host, another scheme, about:blank and a blob URL that wraps the app origin
// are all refused.
TEST(AssetScheme, OnlyTheAppOriginCounts) {
    struct Case {
        std::string_view url;
        bool want;
    } cases[] = {
        {"pallorin://localhost/index.html", true},
        {"pallorin://localhost", true},
        {"pallorin://localhost/", true},
        {"pallorin://localhost.evil.example/index.html", false},
        {"pallorin://localhost@evil/", false},
        {"pallorin://other/index.html", false},
        {"http://localhost/index.html", false},
        {"about:blank", false},
        {"blob:pallorin://localhost/1234", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url), c.want) << c.url;
}

// The tree holds a nested file, a folder named like a WAV, a capitalised extension, a text file, a
// file outside the recordings folder, one link leading outside and one leading back inside.
TEST(PlaybackServer, ServesOnlyRegularWavFilesInsideRecordings) {
    TempFolder temp;
    const fs::path recordings = temp.path() / "recordings";
    fs::create_directories(recordings / "nested");
    fs::create_directories(recordings / "folder.wav");
    touch(recordings / "a.wav");
    touch(recordings / "UPPER.WAV");
    touch(recordings / "nested" / "b.wav");
    touch(recordings / "notes.txt");
    touch(temp.path() / "outside.wav");
    fs::create_symlink(temp.path() / "outside.wav", recordings / "link.wav");
    fs::create_symlink(recordings / "a.wav", recordings / "alias.wav");
    const std::string token = "0123456789abcdef0123456789abcdef";
    // Requests take the form "/<token>/<absolute path>", the path percent-encoded by escape.
    const auto request = [&](const fs::path& file) { return "/" + token + "/" + escape(file); };

    struct Case {
        std::string path;
        bool served;
    } cases[] = {
        {request(recordings / "a.wav"), true},
        {request(recordings / "UPPER.WAV"), true},
        {request(recordings / "nested" / "b.wav"), true},
        {request(recordings / "alias.wav"), true},  // a link that stays inside
        {"/" + token + "/" + (recordings / "a.wav").string(), true},  // unencoded slashes
        {request(recordings / "link.wav"), false},
        {request(temp.path() / "outside.wav"), false},
        {request(recordings / ".." / "outside.wav"), false},
        {request(recordings / "notes.txt"), false},
        {request(recordings / "folder.wav"), false},
        {request(recordings / "missing.wav"), false},
        {request(recordings), false},
        {"/" + token + "/a.wav", false},  // not absolute
        {"/" + token + "/", false},
        {"/" + token, false},
        {"/wrongtoken/" + escape(recordings / "a.wav"), false},
        {"/" + token + "x/" + escape(recordings / "a.wav"), false},
        {"/" + token + "/" + escape(recordings / "a.wav") + "%00", false},
    };
    // Every refusal, whatever its reason, is answered with the same 404.
    for (const auto& c : cases) {
        const auto found = recording_for_request(c.path, token, recordings);
        EXPECT_EQ(found.has_value(), c.served) << c.path;
        if (!found) {
            EXPECT_EQ(found.error(), 404) << c.path;
        }
    }
    // An empty expected token refuses even a path that would otherwise be served.
    EXPECT_FALSE(recording_for_request(request(recordings / "a.wav"), "", recordings).has_value());
}

// Parsed answers are compared as unordered JSON objects; the text answers are compared as exact
// strings, so their keys must come in the order id, ok, then value or error, and a part answer
// carries "part" instead of "ok".
TEST(PageMessages, AnswersAndEventsAreOneJsonObjectEach) {
    using nlohmann::json;
    const auto ok = json::parse(answer_message(7, nlohmann::ordered_json{{"b", 1}, {"a", "x"}}));
    EXPECT_EQ(ok, json({{"id", 7}, {"ok", true}, {"value", {{"b", 1}, {"a", "x"}}}}));
    const auto failed = json::parse(answer_message(8, std::unexpected(std::string("Couldn't \"do\" it\n\xff"))));
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"], "Couldn't \"do\" it\n\xEF\xBF\xBD");  // invalid UTF-8 replaced
    EXPECT_EQ(answer_text_message(9, std::string(R"([{"a":"x"}])")), R"({"id":9,"ok":true,"value":[{"a":"x"}]})");
    EXPECT_EQ(answer_text_message(-1, std::unexpected(std::string("no"))), R"({"id":-1,"ok":false,"error":"no"})");
    EXPECT_EQ(answer_part_message(9, R"([{"a":"y"}])"), R"({"id":9,"part":[{"a":"y"}]})");
    const auto event = json::parse(event_message("recorder-event", R"({"event":"level","rms":0.5})"));
    EXPECT_EQ(event, json({{"event", "recorder-event"}, {"payload", {{"event", "level"}, {"rms", 0.5}}}}));
    // An empty payload text becomes a JSON null rather than leaving the event unparseable.
    EXPECT_EQ(json::parse(event_message("x", ""))["payload"], nullptr);
}

TEST(BridgeScript, CarriesThePlaybackBaseAsAStringLiteral) {
    const std::string script = bridge_script("http://127.0.0.1:4000/abc\"');alert(1)//");
    // The base must appear double-quoted inside the parentheses with its own double quote escaped,
    // so the single quote, parenthesis and slashes that follow stay inside the string.
    EXPECT_NE(script.find(R"(("http://127.0.0.1:4000/abc\"');alert(1)//"))"), std::string::npos);
    EXPECT_NE(script.find("__PALLORIN__"), std::string::npos);
}

TEST(BridgeScript, DeliversABatchInOrderInAscii) {
    struct Case {
        std::deque<std::string> messages;
        std::string script;
    };
    const Case cases[] = {
        {{R"({"id":1})"}, R"(__PALLORIN_RX__([{"id":1}]);)"},
        {{R"({"event":"a","payload":1})", R"({"id":2,"ok":true,"value":null})"},
         R"(__PALLORIN_RX__([{"event":"a","payload":1},{"id":2,"ok":true,"value":null}]);)"},
        // Past the first eight bytes, so the escape also comes after a run of plain text.
        {{"{\"value\":\"Se\xC3\xB1" "al \xE2\x82\xAC \xF0\x9F\x98\x80 \\u00e9 \xE2\x80\xA8\"}"},
         R"(__PALLORIN_RX__([{"value":"Se\u00f1al \u20ac \ud83d\ude00 \u00e9 \u2028"}]);)"},
        {{"{\"value\":\"\xC3\xA9\"}", "{\"value\":\"\xFF\"}"},
         R"(__PALLORIN_RX__([{"value":"\u00e9"},{"value":"\ufffd"}]);)"},
    };
    for (const auto& c : cases) {
        const std::string script = delivery_script(c.messages);
        EXPECT_EQ(script, c.script);
        // The array inside is the same JSON as the messages.
        const std::string array = script.substr(16, script.size() - 18);
        nlohmann::json want = nlohmann::json::array();
        for (const auto& message : c.messages) want.push_back(nlohmann::json::parse(message, nullptr, false));
        // The last case ends with a message that does not parse because of its invalid byte, so
        // only the other cases compare the array with the parsed messages.
        if (!want.back().is_discarded()) {
            EXPECT_EQ(nlohmann::json::parse(array), want);
        }
    }
}

// Letters become bracketed pairs of both cases and digits stay as they are; "*" alone passes
// through, while an empty extension or one holding a glob character gives no pattern.
TEST(FilePatterns, ExtensionsMatchInAnyLetterCase) {
    struct Case {
        std::string extension;
        std::optional<std::string> want;
    } cases[] = {
        {"wav", "*.[wW][aA][vV]"},
        {"MP3", "*.[mM][pP]3"},
        {"mp4", "*.[mM][pP]4"},
        {"*", "*"},
        {"", std::nullopt},
        {"w[a]v", std::nullopt},
        {"wav*", std::nullopt},
        {"a?b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(any_case_pattern(c.extension), c.want) << c.extension;
}

/*
 * Checks parse_command, which turns one line from the host into a Command; the variant's index
 * tells which command it is. The tests show the accepted form: a single JSON object with optional
 * JSON whitespace around it, and a "cmd" value matched exactly after unescaping. A meaningful key
 * must not appear twice. Members the command does not use are checked only against the JSON
 * grammar. rec_start needs a "sources" array of "mic" or "system" strings and a string "out_path".
 * A fuzz test feeds prefixes, random edits and extreme nesting to show that the parser returns an
 * answer instead of crashing.
 */
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace pallorin {
namespace {

using Kind = std::size_t;  // index of the Command variant
// The largest size_t, which no variant index reaches, stands for a refused line.
constexpr Kind kRejected = std::numeric_limits<Kind>::max();
// These indices follow the order of alternatives in the Command variant, so they must change if
// that order changes.
constexpr Kind kStart = 0;
constexpr Kind kStop = 1;
constexpr Kind kPing = 2;

struct ParseCase {
    // A string_view lets one case carry an embedded zero byte, given with an explicit length.
    std::string_view line;
    Kind want;
};

TEST(ParseCommand, AcceptsAndRefusesLines) {
    const ParseCase cases[] = {
        {R"({"cmd":"ping"})", kPing},
        {R"(  {"cmd":"ping"}  )", kPing},
        {"\t{\"cmd\":\"ping\"}\r", kPing},
        {R"({"cmd":"ping","extra":[1,{"x":null}]})", kPing},
        {R"({"cmd":"ping","sources":5,"out_path":null})", kPing},  // ignored for ping
        {R"({"cmd":"ping","x":1,"x":2})", kPing},                  // ignored keys may repeat
        {R"({"cmd":"rec_stop"})", kStop},
        {R"({"cmd":"rec_stop","sources":["mic"],"sources":[]})", kStop},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a.wav"})", kStart},
        {R"({"out_path":"/a.wav","sources":["system","mic"],"cmd":"rec_start"})", kStart},
        {R"({"cmd":"rec_start","sources":[],"out_path":""})", kStart},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a.wav","other":{}})", kStart},
        {R"({"cmd":"\u0070ing"})", kPing},  // matched after unescaping
        {R"({"c\u006dd":"ping"})", kPing},
        // An ignored member is checked against the grammar only, whatever its value stands for.
        {R"({"cmd":"ping","x":1e999})", kPing},
        {R"({"cmd":"ping","x":[-1e999,{"a":1,"a":2}]})", kPing},
        {R"({"cmd":"ping","x":"\ud800"})", kPing},
        {R"({"cmd":"ping","\ud800":1})", kPing},
        {R"({"\udc00x":true,"cmd":"ping","\udc00x":false})", kPing},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a.wav","n":1e999})", kStart},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"\ud800"})", kRejected},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a","\u006fut_path":"/b"})", kRejected},
        {R"({"cmd":"ping","x":01})", kRejected},
        {R"({"cmd":"ping","x":1.})", kRejected},
        {R"({"cmd":"ping","x":-})", kRejected},
        {R"({"cmd":"ping","x":"\x"})", kRejected},
        {R"({"cmd":"ping","x":"\u12"})", kRejected},
        {"{\"cmd\":\"ping\",\"x\":\"a\tb\"}", kRejected},  // a raw tab inside a string
        {R"({"cmd":"ping","x":tru})", kRejected},
        {R"({"cmd":"ping","x":[1,]})", kRejected},
        {R"({"cmd":"ping","x":{"a"}})", kRejected},
        {R"({"cmd":"ping","x":[}})", kRejected},
        {R"({"cmd":"ping",})", kRejected},
        {R"({"cmd":"ping"} x)", kRejected},
        {R"({"cmd":"ping"}{"cmd":"ping"})", kRejected},
        {std::string_view("{\"cmd\":\"ping\"}\0x", 16), kRejected},  // text after a zero byte
        {R"({"cmd":"ping","cmd":"ping"})", kRejected},
        {R"({"cmd":"Ping"})", kRejected},
        {R"({"cmd":" ping"})", kRejected},
        {R"({"cmd":1})", kRejected},
        {R"({"command":"ping"})", kRejected},
        {R"(["ping"])", kRejected},
        {R"("ping")", kRejected},
        {"ping", kRejected},
        {"\xEF\xBB\xBF{\"cmd\":\"ping\"}", kRejected},
        {"\xC2\xA0{\"cmd\":\"ping\"}", kRejected},  // Unicode space is not JSON space
        {R"({"cmd":"rec_start","sources":["mic"]})", kRejected},
        {R"({"cmd":"rec_start","out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":["speaker"],"out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":["MIC"],"out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":[0],"out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":"mic","out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":null,"out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":{"mic":1},"out_path":"/a.wav"})", kRejected},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":7})", kRejected},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":null})", kRejected},
        {R"({"cmd":"rec_start","sources":["mic"],"sources":["mic"],"out_path":"/a"})", kRejected},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a","out_path":"/b"})", kRejected},
        {R"({"cmd":"rec_start","sources":["mic"],"out_path":"/a")", kRejected},
        {"", kRejected},
    };
    for (const auto& c : cases) {
        const auto command = parse_command(c.line);
        // A refused line gives an empty result. Otherwise the kind is the index of the variant
        // that was filled.
        const Kind got = command ? command->value.index() : kRejected;
        EXPECT_EQ(got, c.want) << c.line;
    }
}

TEST(ParseCommand, RecStartKeepsSourcesInOrderWithDuplicatesAndThePathAsSent) {
    const auto command =
        parse_command(R"({"cmd":"rec_start","sources":["mic","system","mic"],"out_path":"/tmp/a \"b\"\u00e9\\c.wav"})");
    ASSERT_TRUE(command);
    const auto& start = std::get<Command::RecStart>(command->value);
    EXPECT_EQ(start.sources, (std::vector<Source>{Source::Mic, Source::System, Source::Mic}));
    EXPECT_EQ(start.out_path, "/tmp/a \"b\"\xC3\xA9\\c.wav");
}

// Only the absence of a crash is tested here; the parse results are discarded.
TEST(ParseCommand, MangledLinesNeverCrash) {
    // Every prefix, and random byte changes, of lines the host sends; only the answer may differ.
    const std::string seeds[] = {
        R"({"cmd":"rec_start","sources":["mic","system"],"out_path":"/home/u/a \u00e9.wav"})",
        R"({"cmd":"ping","deep":[[[{"a":[1.5e300,-0,true,null]}]]]})",
    };
    // A fixed seed makes every run apply the same edits.
    std::mt19937 random(7);
    // The alphabet holds JSON punctuation, escape and literal letters, digits and a few control
    // bytes. This way the edits tend to land near valid or almost valid syntax.
    const std::string alphabet = "{}[]\":,\\ u0123456789eE+-.truefalsnl\x01\t\r";
    for (const auto& seed : seeds) {
        for (std::size_t n = 0; n <= seed.size(); ++n) (void)parse_command(seed.substr(0, n));
        for (int round = 0; round < 5000; ++round) {
            std::string line = seed;
            // Each round makes one to four edits.
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits; ++e) {
                // line is never empty at this point, because the line below restores "{" whenever
                // an erase empties it. The modulo would otherwise divide by zero.
                const std::size_t at = random() % line.size();
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                case 0: line[at] = c; break;
                case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: line.erase(at, 1); break;
                }
                if (line.empty()) line = "{";
            }
            (void)parse_command(line);
        }
    }
    // 200000 open braces must be refused without exhausting the stack.
    EXPECT_FALSE(parse_command(std::string(200000, '{')));
    // A deeply nested value under an ignored key is read without running out of stack.
    EXPECT_TRUE(parse_command("{\"cmd\":\"ping\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
}

}  // namespace
}  // namespace pallorin

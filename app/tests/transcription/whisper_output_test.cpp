// Reading whisper-cli's progress lines and JSON document, and the rules that pick tracks and
// languages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "whisper/transcribe.hpp"
#include "whisper/whisper_output.hpp"

namespace pallorin {
namespace {

// The cases show that parse_percent finds the first '%' and reads the decimal digits just before
// it. "12.5%" gives 5 because the '.' ends the run, and "45% of 100%" gives 45 because only the
// first sign counts. "done %" and "7x%" have no digit next to the sign, so they give nullopt.
// Leading zeros are allowed. The value must fit a uint32: 4294967295 passes and 4294967296 gives
// nullopt. A line holding the invalid byte 0xff gives nullopt, while valid UTF-8 such as "café"
// does not change the result.
TEST(ParsePercent, TakesTheDigitsRightBeforeTheFirstPercentSign) {
    struct Case {
        std::string line;
        std::optional<std::uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"whisper_print_progress_callback: progress =  45%", 45},
        {"progress =  45%", 45},
        {"12.5%", 5},
        {"45% of 100%", 45},
        {"done %", std::nullopt},
        {"no sign at all 45", std::nullopt},
        {"%", std::nullopt},
        {"0%", 0},
        {"000000000045%", 45},
        {"4294967295%", 4294967295u},
        {"4294967296%", std::nullopt},
        {"99999999999999999999999%", std::nullopt},
        {"abc 7x%", std::nullopt},
        {"caf\xc3\xa9 30%", 30},
        {"bad \xff byte 30%", std::nullopt},
        {"cut \xc3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_percent(c.line), c.want) << c.line;
}

// Five million 'x' bytes come before the real text. finish() still answers 77, the number at the
// first sign rather than 12, after all of them were passed one char at a time.
TEST(ParsePercent, ALineOfAnyLengthIsScannedWithoutHoldingIt) {
    PercentLineScanner scanner;
    for (int i = 0; i < 5'000'000; ++i) scanner.feed('x');
    for (char c : std::string("77% then 12%")) scanner.feed(c);
    EXPECT_EQ(scanner.finish(), 77u);
}

// Every expected segment here leaves the fourth member as the empty string.
Segment seg(std::uint64_t from, std::uint64_t to, std::string text) { return Segment{from, to, std::move(text), ""}; }

// A segment is kept only with an "offsets" object holding a non-negative integer "from" and with a
// string "text". A missing or negative "to" falls back to "from", giving 1600–1600 and 20–20. A
// negative or fractional "from" drops the element, as do missing offsets, array offsets,
// non-string text and non-object entries. Text loses outer whitespace and a leading ">>", and "
// >> " becomes empty and is dropped. Unknown keys such as "timestamps" and "tokens" are ignored.
TEST(WhisperDocument, ReadsOnlyWellFormedElements) {
    const std::string text = R"({
        "systeminfo": "AVX = 1", "model": {"type": "base"},
        "result": {"language": "en"},
        "transcription": [
            {"timestamps": {"from": "00:00:00,000"}, "offsets": {"from": 0, "to": 1500}, "text": " Hello there"},
            {"offsets": {"from": 1600}, "text": "No end"},
            {"offsets": {"from": -5, "to": 10}, "text": "negative start"},
            {"offsets": {"from": 1.5, "to": 10}, "text": "fractional start"},
            {"offsets": {"from": 20, "to": -1}, "text": "negative end"},
            {"text": "no offsets"},
            {"offsets": [0, 10], "text": "offsets not an object"},
            {"offsets": {"from": 30, "to": 40}, "text": 7},
            {"offsets": {"from": 50, "to": 60}, "text": "  >> "},
            {"offsets": {"from": 70, "to": 80}, "text": ">> Second voice", "tokens": [{"text": "x", "offsets": {"from": 1}}]},
            "just a string", 12, null, [1, 2]
        ]})";
    auto document = read_whisper_document(text);
    ASSERT_TRUE(document) << document.error();
    const std::vector<Segment> want = {seg(0, 1500, "Hello there"), seg(1600, 1600, "No end"),
                                       seg(20, 20, "negative end"), seg(70, 80, "Second voice")};
    EXPECT_EQ(document->segments, want);
    EXPECT_EQ(detected_language(*document), "en");
}

// Valid JSON whose "transcription" is missing, null or not an array, or whose root is not an
// object, still reads successfully with no segments.
TEST(WhisperDocument, TranscriptionOfAnotherKindOrMissingGivesNoSegments) {
    for (const std::string text : {R"({"transcription": {"text": "x"}})", R"({"result": {}})", R"([1, 2])",
                                   R"("text")", R"({"transcription": null})"}) {
        auto document = read_whisper_document(text);
        ASSERT_TRUE(document) << text;
        EXPECT_TRUE(document->segments.empty()) << text;
    }
}

// Refused inputs: empty text, an unclosed value, content after the value, and a raw 0x01 control
// byte inside a string.
TEST(WhisperDocument, RefusesTextThatIsNotOneJsonValue) {
    for (const std::string text : {"", "{", R"({"transcription": [)", R"({"a": 1} trailing)", "{\"a\": \"\x01\"}"}) {
        EXPECT_FALSE(read_whisper_document(text)) << text;
    }
}

// The text nests 200,000 arrays under an unrelated key. It must still read, and the segment before
// that key must survive.
TEST(WhisperDocument, DeepNestingCostsNoStack) {
    std::string text = R"({"transcription": [{"offsets": {"from": 0, "to": 5}, "text": "kept"}], "deep": )";
    text += std::string(200'000, '[') + std::string(200'000, ']') + "}";
    auto document = read_whisper_document(text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->segments.size(), 1u);
}

// "result"."language" wins over the top-level "language". A present but null value gives "" with
// no fallback, while a "result" that is not an object, or that lacks the key, falls back to the
// top level. The value is trimmed and lowercased, so " English " becomes "english". A value gives
// "" if it holds '-', is "auto" in any case, has fewer than 2 or more than 8 characters, or is not
// a string. With a duplicated "result" key the later object counts, so "fr" comes from the top
// level.
TEST(DetectedLanguage, FollowsTheResultPathThenTheTopLevel) {
    struct Case {
        std::string json;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"({"result": {"language": "en"}, "language": "es"})", "en"},
        {R"({"language": "es"})", "es"},
        {R"({"result": {"language": null}, "language": "es"})", ""},
        {R"({"result": {}, "language": "es"})", "es"},
        {R"({"result": "x", "language": "es"})", "es"},
        {R"({"result": {"language": " English "}})", "english"},
        {R"({"result": {"language": "zh-CN"}})", ""},
        {R"({"result": {"language": "yue-Hant-HK"}})", ""},
        {R"({"result": {"language": "AUTO"}})", ""},
        {R"({"result": {"language": "e"}})", ""},
        {R"({"result": {"language": "abcdefgh"}})", "abcdefgh"},
        {R"({"result": {"language": "abcdefghi"}})", ""},
        {R"({"result": {"language": 3}})", ""},
        {R"({"result": {"language": "de"}, "result": {"other": 1}, "language": "fr"})", "fr"},
    };
    for (const auto& c : cases) {
        auto document = read_whisper_document(c.json);
        ASSERT_TRUE(document) << c.json;
        EXPECT_EQ(detected_language(*document), c.want) << c.json;
    }
}

// A detected language replaces "auto", and with nothing detected "auto" stays. An explicit "en" is
// kept over "de".
TEST(StoredLanguage, TheMeetingsOwnChoiceWinsThenWhatWasDetected) {
    EXPECT_EQ(stored_language("en", "de"), "en");
    EXPECT_EQ(stored_language("es", ""), "es");
    EXPECT_EQ(stored_language("auto", "de"), "de");
    EXPECT_EQ(stored_language("auto", ""), "auto");
    EXPECT_EQ(stored_language("fr", ""), "auto");
}

TEST(LenientJson, MendsBytesAndControlsSoTheDocumentParses) {
    const std::string raw = "{\"result\": {\"language\": \"en\"}, \"transcription\": ["
                            "{\"offsets\": {\"from\": 0, \"to\": 10}, \"text\": \"caf\xc3 tab\there\x01\"},"
                            "{\"offsets\": {\"from\": 20, \"to\": 30}, \"text\": \"quote \\\" and \\\\ stay\"}]}";
    EXPECT_FALSE(read_whisper_document(raw));
    auto document = read_whisper_document(lenient_json_text(raw));
    ASSERT_TRUE(document);
    ASSERT_EQ(document->segments.size(), 2u);
    EXPECT_EQ(document->segments[0].text, "caf\xef\xbf\xbd tab\there\x01");
    EXPECT_EQ(document->segments[1].text, "quote \" and \\ stay");
}

// Already valid text comes back byte for byte, including its escaped "\n".
TEST(LenientJson, LeavesAWellFormedDocumentAsItIs) {
    const std::string raw = R"({"transcription": [{"offsets": {"from": 0}, "text": "a\nb"}]})";
    EXPECT_EQ(lenient_json_text(raw), raw);
}

// Tracks below mean level 90 are dropped: 89 drops and 90 is kept. A track with peak 799 is
// dropped while one with peak 800 is kept. With these peaks, a mic at 300 survives a system at
// 1800 but not at 1801, six times its level. Kept tracks come louder first, with mic first on a
// tie. Levels of 4,000,000,000 still keep both, so no product of the levels overflows into a wrong
// choice.
TEST(KeptTracks, KeepsLoudTracksThatAreNotBleedLouderFirst) {
    struct Case {
        std::uint32_t mic_level;
        std::uint16_t mic_peak;
        std::uint32_t system_level;
        std::uint16_t system_peak;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {500, 1000, 400, 1000, {"mic", "system"}},
        {400, 1000, 500, 1000, {"system", "mic"}},
        {500, 1000, 500, 1000, {"mic", "system"}},
        {300, 1000, 1800, 4000, {"system", "mic"}},
        {300, 1000, 1801, 4000, {"system"}},
        {200, 799, 200, 900, {"system"}},
        {89, 5000, 89, 5000, {}},
        {90, 800, 0, 0, {"mic"}},
        {4'000'000'000u, 30000, 4'000'000'000u, 30000, {"mic", "system"}},
    };
    for (const auto& c : cases) {
        const WhisperTrack mic{"mic.wav", "mic", c.mic_level};
        const WhisperTrack system{"system.wav", "system", c.system_level};
        std::vector<std::string> got;
        for (const auto& track : kept_tracks(mic, c.mic_peak, system, c.system_peak)) got.push_back(track.label);
        EXPECT_EQ(got, c.want) << c.mic_level << " / " << c.system_level;
    }
}

// The result is (index * 100 + percent) / count, rounded down. For track 1 of 2 at 45 this is (100
// + 45) / 2 = 72. The percent is not clamped, so 250 on a single track stays 250.
TEST(MapTrackPercent, SharesTheScaleBetweenTracks) {
    EXPECT_EQ(map_track_percent(0, 1, 45), 45u);
    EXPECT_EQ(map_track_percent(0, 2, 0), 0u);
    EXPECT_EQ(map_track_percent(0, 2, 100), 50u);
    EXPECT_EQ(map_track_percent(1, 2, 0), 50u);
    EXPECT_EQ(map_track_percent(1, 2, 45), 72u);
    EXPECT_EQ(map_track_percent(1, 2, 100), 100u);
    EXPECT_EQ(map_track_percent(0, 1, 250), 250u);
}

}  // namespace
}  // namespace pallorin

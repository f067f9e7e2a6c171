/*
 * Checks the steps that clean up a transcript: trimming and normalising segment text, spotting
 * noise, dropping noise and repeated segments, merging neighbouring pieces of one speaker,
 * sorting, and rendering the transcript. Most tests are tables of input and wanted output run
 * through one function, and each failure prints the input or the case name. The merge is also
 * compared with merge_literally, a slow step-by-step rewrite of the same rule, over seeded random
 * lists. Those merged lists must also be trimmed, never blank, free of mergeable neighbours and
 * unchanged by a second merge.
 */
#include "whisper/segments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_space.hpp"

namespace pallorin {
namespace {

// One input and the exact string wanted back, both views of string literals that outlive the test.
struct TextCase {
    std::string_view in;
    std::string_view want;
};

// Both ends are trimmed of Unicode white space, which counts NBSP, ideographic space, U+2028,
// U+2003, U+205F and U+0085 but not U+200B. Only the first run of adjacent '>' marks at the start
// goes, with the white space after it, so "> > Hi" keeps its second mark and gives "> Hi". A '>'
// after text stays.
TEST(CleanSegmentText, TrimsAndRemovesLeadingMarks) {
    const TextCase cases[] = {
        {" >> Hello ", "Hello"},
        {"> > Hi", "> Hi"},
        {">>>", ""},
        {"", ""},
        {" \t\r\n ", ""},
        {"Hi >", "Hi >"},
        {"a>>b", "a>>b"},
        {"\u00A0Hi\u3000", "Hi"},                  // NBSP and ideographic space are white space
        {"\u2028>>\u2003there\u205F", "there"},
        {"\u200BHi\u200B", "\u200BHi\u200B"},      // zero-width space is not
        {">\u00A0>x", ">x"},                        // only the first run of marks goes
        {"\u0085>\tok", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_segment_text(c.in), c.want) << "input: " << c.in;
}

// Each code point is lower-cased on its own, and the accented Latin-1 vowels, Ç and Ñ fold to
// plain letters. Combining marks from the input, punctuation, symbols, emoji and ill-formed bytes
// go, while letters and numbers of any script stay, and any white space run becomes one ASCII
// space. For example "¡Hola, Señor!" loses ¡, the comma and !, folds ñ to n and lowers H and S,
// giving "hola senor". A mark produced by the lower-case mapping itself stays, as the İ row shows.
TEST(NormalizeText, FoldsLowersAndKeepsOnlyLettersDigitsAndWords) {
    const TextCase cases[] = {
        {"¡Hola, Señor!", "hola senor"},
        {"[BLANK_AUDIO]", "blankaudio"},
        {"don't", "dont"},
        {"  Música   de fondo ", "musica de fondo"},
        {"Mu\u0301sica", "musica"},               // a decomposed accent is a mark, not a letter
        {"ÀÁÂÃÄ àáâãä Çç ÈÉÊË èéêë", "aaaaa aaaaa cc eeee eeee"},
        {"ÌÍÎÏ ìíîï Ññ ÒÓÔÕÖ òóôõö ÙÚÛÜ ùúûü", "iiii iiii nn ooooo ooooo uuuu uuuu"},
        {"Straße", "straße"},                      // ß is a letter that stays
        {"ÅÆÐØÝÞ", "åæðøýþ"},                       // only lower-cased, never folded
        {"ÿŸ", "ÿÿ"},
        {"İstanbul", "i\u0307stanbul"},            // the full mapping, two characters
        {"ΣΑΣ", "σασ"},                            // one character at a time: no final sigma
        {"Ⅻ ½ ٣ 42", "ⅻ ½ ٣ 42"},                  // number categories Nl, No and Nd
        {"你好，世界", "你好世界"},
        {"a\u00A0b\u3000c\td\ne", "a b c d e"},
        {"a\u200Bb", "ab"},                        // U+200B is neither space nor letter
        {"x_y-z", "xyz"},
        {"👍 ok 👍", "ok"},
        {"...", ""},
        {"\xFF" "ab\xC3", "ab"},                   // ill-formed bytes are dropped
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.want) << "input: " << c.in;
}

// Language words are removed first, and an empty remainder is noise. Next come a bracketed tag of
// fewer than five words and then a whole known phrase. Last is "speaking" or "hablando" followed
// by at least one more word. A phrase must match the whole remainder, so "Thank you very much." is
// speech.
TEST(IsNoiseText, FollowsTheRulesInOrder) {
    struct Case {
        std::string_view text;
        bool noise;
    };
    // A five-word bracket falls through to the later rules. "[Music)" is not a bracket pair, but
    // normalising drops both marks and leaves the phrase "music".
    const Case cases[] = {
        // bracketed tags of fewer than 5 words
        {"[BLANK_AUDIO]", true},
        {"(speaking in foreign language)", true},
        {"[Music]", true},
        {"(upbeat music plays softly)", true},
        {"  [ Laughs ]  ", true},
        {"[]", true},
        {"[The speaker says something long here]", false},
        {"[one two three four five]", false},
        {"(music music music music music)", false},  // 5 words: goes on, and is no phrase
        {"[Music)", true},                             // not bracketed, but "music" is a phrase
        {"[Hello there]", true},
        // phrases, whole
        {"Thank you.", true},
        {"THANKS FOR WATCHING!", true},
        {"Thank you for watching!", true},
        {"Please subscribe.", true},
        {"Thank you very much.", false},
        {"Thank you, thank you.", false},
        // language words are skipped first
        {"English.", true},
        {"Spanish music", true},
        {"Música en español", false},
        {"foreign", true},
        {"Portuguesh", true},
        {"Portugueses", false},
        // nothing left after normalising
        {"...", true},
        {"", true},
        {"  \u3000 ", true},
        // the two prefixes
        {"Speaking Spanish, slowly", true},
        {"Hablando en inglés", true},
        {"Speaking", false},
        {"speakingly well", false},
        // ordinary speech
        {"Música", false},
        {"Hello everyone", false},
        {"Beep beep", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_noise_text(c.text), c.noise) << "text: " << c.text;
}

// Every entry of the three lists, written out here on their own so a misspelt entry shows.
TEST(IsNoiseText, EveryListedPhraseLanguageWordAndPrefixIsNoise) {
    // Entries are spelt as normalize_text leaves them: lower case, no accents, no punctuation.
    const std::string_view phrases[] = {
        "call",        "beep",        "music",         "cough",           "noise",       "laughs",
        "static",      "silence",     "ringing",       "playback",        "applause",    "laughter",
        "coughing",    "signaling",   "inaudible",     "thank you",       "subscribe",   "blank audio",
        "call playback", "unintelligible", "please subscribe", "thanks for watching", "thank you for watching",
    };
    const std::string_view languages[] = {
        "english",  "ingles",   "inglesa",  "spanish",    "espanol",    "espanola",  "french",
        "frances",  "francesa", "german",   "aleman",     "alemana",    "italian",   "italiano",
        "italiana", "chinese",  "japanese", "korean",     "russian",    "arabic",    "portuguese",
        "portuguesa", "portugues", "portuguesh", "foreign",
    };
    // Each phrase must survive language words on both sides, even bracketed and accented ones,
    // since "(Español)" normalises to "espanol". One added ordinary word must stop the match.
    for (const auto phrase : phrases) {
        EXPECT_TRUE(is_noise_text(phrase)) << phrase;
        // Language words around a phrase are skipped; a real word is not.
        EXPECT_TRUE(is_noise_text("Foreign " + std::string(phrase) + " (Español)")) << phrase;
        EXPECT_FALSE(is_noise_text(std::string(phrase) + " again")) << phrase;
    }
    // A language word alone is noise, but followed by a word that is neither a language nor a
    // phrase it is not.
    for (const auto language : languages) {
        EXPECT_TRUE(is_noise_text(language)) << language;
        EXPECT_FALSE(is_noise_text(std::string(language) + " lesson")) << language;
    }
    // A prefix needs at least one word after it, and punctuation straight after it does not
    // matter.
    for (const std::string_view text : {"speaking x", "hablando x", "Hablando, ya", "SPEAKING: anything at all"}) {
        EXPECT_TRUE(is_noise_text(text)) << text;
    }
    // Near misses: another spelling, words run together, a phrase said twice, a prefix alone, or a
    // prefix glued to more letters.
    for (const std::string_view text : {"signalling", "thankyou", "blankaudio", "music music", "hablando", "speakingx y"}) {
        EXPECT_FALSE(is_noise_text(text)) << text;
    }
}

// Builds a Segment in the aggregate's field order: start and end in milliseconds, text, then
// speaker, which defaults to empty.
Segment seg(std::uint64_t start, std::uint64_t end, std::string text, std::string speaker = "") {
    return Segment{start, end, std::move(text), std::move(speaker)};
}

// Noise goes whatever the speaker. The rest keep their order and every field, and an empty list
// gives an empty list.
TEST(DropNoiseSegments, KeepsSpeechInOrder) {
    const std::vector<Segment> in = {
        seg(0, 10, "[BLANK_AUDIO]"), seg(10, 20, "Hello"), seg(20, 30, "Thank you."), seg(30, 40, "again", "mic"),
        seg(40, 50, "..."),
    };
    const std::vector<Segment> want = {seg(10, 20, "Hello"), seg(30, 40, "again", "mic")};
    EXPECT_EQ(drop_noise_segments(in), want);
    EXPECT_TRUE(drop_noise_segments({}).empty());
}

// Neighbours with the same speaker, the empty one included, join when the next start is at most
// 2500 ms after the merged end. A start before that end counts as a gap of 0, and the joined end
// keeps the larger of the two. A text ending in hyphens loses them and the white space before them
// and is glued to the next text. Any other join puts one space between the texts and collapses
// white space runs. Blank texts are skipped before any join, so they never break a chain.
TEST(MergeSegments, JoinsPiecesOfOneSpeaker) {
    struct Case {
        std::string_view name;
        std::vector<Segment> in;
        std::vector<Segment> want;
    };
    // In the hyphen case "a  x-" plus "y  z" gives "a  xy  z" with its double spaces, and only the
    // space join with "w" collapses them to "a xy z w". In the chain case a ends at 1000, and b
    // starts 2000 later and joins (end 4000). Then c starts 2500 later and still joins (end 7000),
    // while d at 9501 is 2501 later and starts anew.
    const Case cases[] = {
        {"gap of 1000 ms", {seg(0, 1000, "Hello"), seg(2000, 3000, "world")}, {seg(0, 3000, "Hello world")}},
        {"gap of exactly 2500 ms", {seg(0, 1000, "a"), seg(3500, 4000, "b")}, {seg(0, 4000, "a b")}},
        {"gap of 2501 ms", {seg(0, 1000, "a"), seg(3501, 4000, "b")}, {seg(0, 1000, "a"), seg(3501, 4000, "b")}},
        {"hyphenated word", {seg(0, 1000, "inter-"), seg(1000, 2000, "national")}, {seg(0, 2000, "international")}},
        {"hyphen after a space", {seg(0, 1000, "well -"), seg(1000, 2000, "known")}, {seg(0, 2000, "wellknown")}},
        {"several hyphens and spaces", {seg(0, 1, "a \u00A0--"), seg(1, 2, "b")}, {seg(0, 2, "ab")}},
        {"only a hyphen", {seg(0, 1, "-"), seg(1, 2, "b")}, {seg(0, 2, "b")}},
        {"no hyphen", {seg(0, 1000, "well"), seg(1000, 2000, "known")}, {seg(0, 2000, "well known")}},
        {"runs of white space collapse",
         {seg(0, 1, "a \u3000\t b"), seg(1, 2, " c\u00A0\u00A0d ")},
         {seg(0, 2, "a b c d")}},
        {"hyphen join keeps inner runs until the next space join",
         {seg(0, 1, "a  x-"), seg(1, 2, "y  z"), seg(2, 3, "w")},
         {seg(0, 3, "a xy z w")}},
        {"a lone piece keeps its inner spaces", {seg(0, 1, "  a   b  ")}, {seg(0, 1, "a   b")}},
        {"blank between two mergeable pieces",
         {seg(0, 100, "a"), seg(200, 300, " \u3000 "), seg(300, 400, "b")},
         {seg(0, 400, "a b")}},
        {"different speakers never join, even overlapping",
         {seg(0, 5000, "a", "mic"), seg(100, 200, "b", "system"), seg(150, 300, "c", "mic")},
         {seg(0, 5000, "a", "mic"), seg(100, 200, "b", "system"), seg(150, 300, "c", "mic")}},
        {"empty speaker is a speaker too",
         {seg(0, 1, "a", ""), seg(1, 2, "b", "1"), seg(2, 3, "c", "1"), seg(3, 4, "d", "")},
         {seg(0, 1, "a"), seg(1, 3, "b c", "1"), seg(3, 4, "d")}},
        {"start before the previous end counts as no gap; end keeps the larger",
         {seg(1000, 9000, "long"), seg(2000, 3000, "inside")},
         {seg(1000, 9000, "long inside")}},
        {"a chain joins from the merged end",
         {seg(0, 1000, "a"), seg(3000, 4000, "b"), seg(6500, 7000, "c"), seg(9501, 9600, "d")},
         {seg(0, 7000, "a b c"), seg(9501, 9600, "d")}},
        {"texts are trimmed when appended", {seg(0, 1, "  Hi  ", "mic")}, {seg(0, 1, "Hi", "mic")}},
        {"zero-width space is text", {seg(0, 1, "\u200B"), seg(1, 2, "x")}, {seg(0, 2, "\u200B x")}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_segments(c.in), c.want) << c.name;
}

// The merge written step by step from its description, rewriting the whole text at every join.
std::string collapse_runs(std::string_view text) {
    // Rebuilds the text from its Unicode-white-space words with one ASCII space between each pair,
    // which also drops white space at both ends; a blank text gives an empty string.
    std::string out;
    for (const auto word : split_unicode_white_space(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

// Reference model for merge_segments. Each input text is trimmed and skipped when blank, then
// either joined into the last output segment or appended as a new one. The previous text is
// re-trimmed at every join, and on a space join the whole text is collapsed again.
std::vector<Segment> merge_literally(const std::vector<Segment>& in) {
    std::vector<Segment> out;
    for (const Segment& s : in) {
        const std::string t(trim_unicode_white_space(s.text));
        if (t.empty()) continue;
        if (!out.empty()) {
            Segment& last = out.back();
            // Times are unsigned, so an overlapping start would wrap on subtraction; it is taken
            // as a gap of 0 instead.
            const std::uint64_t gap = s.start_ms > last.end_ms ? s.start_ms - last.end_ms : 0;
            if (last.speaker == s.speaker && gap <= 2500) {
                std::string p(trim_unicode_white_space(last.text));
                // Hyphen join: every trailing hyphen goes, then the white space before them, and
                // the next text follows with no space; inner runs wait for a later space join.
                if (p.ends_with('-')) {
                    while (p.ends_with('-')) p.pop_back();
                    last.text = std::string(trim_end_unicode_white_space(p)) + t;
                } else {
                    last.text = collapse_runs(p + " " + t);
                }
                // The larger end is kept so a piece inside the last one cannot pull its end back:
                // 1000–9000 joined with 2000–3000 stays 1000–9000.
                last.end_ms = std::max(last.end_ms, s.end_ms);
                continue;
            }
        }
        // A new segment is trimmed but keeps its inner runs, as "a   b" in the lone-piece case
        // shows.
        out.push_back(Segment{s.start_ms, s.end_ms, t, s.speaker});
    }
    return out;
}

// 400 seeded rounds of up to 39 segments, built from random text pieces, gaps and overlaps. The
// fixed seed gives the same lists on every run. Every third round uses only the empty speaker, so
// long chains form.
TEST(MergeSegments, RandomListsLeaveNoBlankTextAndNoMergeableNeighbours) {
    std::mt19937 random(20240611);
    const std::vector<std::string> pieces = {"", " ", "\u00A0", "\u3000", "\t", "-", "--", " -", "word", "Ünï",
                                             "\u200B", "a", "ok.", "  two  words  ", "x-", "\u2003y"};
    const std::vector<std::string> speakers = {"", "mic", "system", "1"};
    for (int round = 0; round < 400; ++round) {
        std::vector<Segment> in;
        std::uint64_t clock = 0;
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            std::string text;
            const int parts = static_cast<int>(random() % 4);
            for (int p = 0; p < parts; ++p) text += pieces[random() % pieces.size()];
            // The start lies up to 3999 ms after the clock and the end up to 2999 ms after the
            // start, so gaps fall on both sides of the 2500 ms limit.
            const std::uint64_t start = clock + random() % 4000;
            const std::uint64_t end = start + random() % 3000;
            // Sometimes a segment starts before the previous one ended.
            clock = random() % 5 == 0 ? start / 2 : end;
            // With round % 3 == 0 the modulus is 1, so only the empty speaker is picked.
            in.push_back(Segment{start, end, text, speakers[random() % (round % 3 == 0 ? 1 : speakers.size())]});
        }
        const std::vector<Segment> out = merge_segments(in);
        // Exact agreement with the reference comes first; the checks below then hold for both.
        ASSERT_EQ(out, merge_literally(in)) << "round " << round;
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_FALSE(is_blank(out[i].text)) << "round " << round;
            ASSERT_EQ(trim_unicode_white_space(out[i].text), out[i].text) << "round " << round;
            if (i == 0) continue;
            const Segment& prev = out[i - 1];
            // The same join rule as the merge, written with the overlap test first so the unsigned
            // subtraction never wraps.
            const bool mergeable = prev.speaker == out[i].speaker &&
                                   (out[i].start_ms <= prev.end_ms || out[i].start_ms - prev.end_ms <= 2500);
            ASSERT_FALSE(mergeable) << "round " << round << " index " << i;
        }
        // With trimmed texts and no mergeable neighbours, a second merge must leave the list as it
        // is.
        ASSERT_EQ(merge_segments(out), out) << "round " << round;
    }
}

// A speaker and normalised text pair that occurs at least three times with fewer than five words
// is dropped everywhere, first occurrences included. Texts compare after normalize_text, so
// "Okay.", "okay" and "OKAY!" are one text for "mic". Texts that normalise to nothing count as 0
// words and share one empty text.
TEST(DropRepeatedSegments, DropsShortPhrasesOfOneSpeakerSeenThreeTimes) {
    struct Case {
        std::string_view name;
        std::vector<Segment> in;
        std::vector<Segment> want;
    };
    // "Sí", "si" and "SÍ" all fold to "si" and reach three. "Straße" keeps its ß and differs from
    // "strasse", so each of those occurs once.
    const Case cases[] = {
        {"three of one speaker all go",
         {seg(0, 1, "Okay.", "mic"), seg(1, 2, "Hi", "mic"), seg(2, 3, "okay", "mic"), seg(3, 4, "OKAY!", "mic")},
         {seg(1, 2, "Hi", "mic")}},
        {"two are kept", {seg(0, 1, "Okay.", "mic"), seg(2, 3, "Okay.", "mic")},
         {seg(0, 1, "Okay.", "mic"), seg(2, 3, "Okay.", "mic")}},
        {"speakers are different pairs",
         {seg(0, 1, "Okay.", "mic"), seg(1, 2, "Okay.", "mic"), seg(2, 3, "Okay.", "system")},
         {seg(0, 1, "Okay.", "mic"), seg(1, 2, "Okay.", "mic"), seg(2, 3, "Okay.", "system")}},
        {"five words are kept however often",
         {seg(0, 1, "one two three four five"), seg(1, 2, "one two three four five"),
          seg(2, 3, "one two three four five")},
         {seg(0, 1, "one two three four five"), seg(1, 2, "one two three four five"),
          seg(2, 3, "one two three four five")}},
        {"four words go",
         {seg(0, 1, "one two three four"), seg(1, 2, "One, two, three, four"), seg(2, 3, "one two three four")},
         {}},
        {"texts without words count as 0 words",
         {seg(0, 1, "..."), seg(1, 2, "!"), seg(2, 3, "?"), seg(3, 4, "kept")},
         {seg(3, 4, "kept")}},
        {"accents fold before counting",
         {seg(0, 1, "Sí"), seg(1, 2, "si"), seg(2, 3, "SÍ"), seg(3, 4, "Straße"), seg(4, 5, "strasse")},
         {seg(3, 4, "Straße"), seg(4, 5, "strasse")}},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_repeated_segments(c.in), c.want) << c.name;
}

// Ordered by start. At 12000 the mic segment comes first and the others follow in their input
// order, not by end: u ends first but comes last.
TEST(SortSegments, ByStartWithTheMicrophoneFirstAtEqualStarts) {
    std::vector<Segment> segments = {
        seg(12000, 13000, "s1", "system"), seg(12000, 12500, "m", "mic"), seg(500, 900, "early", "system"),
        seg(12000, 14000, "s2", "system"), seg(12000, 12100, "u", ""),   seg(3000, 4000, "x", "mic"),
    };
    sort_segments(segments);
    const std::vector<Segment> want = {
        seg(500, 900, "early", "system"), seg(3000, 4000, "x", "mic"),       seg(12000, 12500, "m", "mic"),
        seg(12000, 13000, "s1", "system"), seg(12000, 14000, "s2", "system"), seg(12000, 12100, "u", ""),
    };
    EXPECT_EQ(segments, want);
}

// When speakers are given, each non-blank segment becomes "[label] text" and the lines are joined
// by newlines with none at the end. "mic" and "system" are their own labels. Any other speaker, a
// differently cased one or the empty one included, gets "speaker " before it. When every speaker
// is empty, the trimmed texts are joined by single spaces. Blank texts are skipped either way.
TEST(LabelledTranscript, RendersLinesOrPlainText) {
    struct Case {
        std::string_view name;
        std::vector<Segment> in;
        std::string_view want;
    };
    const Case cases[] = {
        {"labelled", {seg(0, 1, "Hi", "mic"), seg(1, 2, "Hello", "system"), seg(2, 3, "Bye", "2")},
         "[mic] Hi\n[system] Hello\n[speaker 2] Bye"},
        {"unlabelled", {seg(0, 1, "Hi"), seg(1, 2, " there ")}, "Hi there"},
        {"empty speaker inside a labelled list", {seg(0, 1, "a", "mic"), seg(1, 2, "b", "")},
         "[mic] a\n[speaker ] b"},
        {"blank texts are skipped", {seg(0, 1, " ", "mic"), seg(1, 2, "\u3000x\u00A0", "1"), seg(2, 3, "", "1")},
         "[speaker 1] x"},
        {"labels are case-sensitive", {seg(0, 1, "a", "Mic")}, "[speaker Mic] a"},
        {"all blank", {seg(0, 1, " "), seg(1, 2, "")}, ""},
        {"empty", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(labelled_transcript(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace pallorin

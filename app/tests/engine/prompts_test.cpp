// The prompt texts and the cutting of long transcripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/prompts.hpp"
#include "notes_texts.hpp"

namespace pallorin {
namespace {

// Concatenates unit times times, reserving the final byte size first.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    return out;
}

// Joins parts with the separator between them and none at either end; no parts give an empty
// string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out.append(i == 0 ? "" : separator).append(parts[i]);
    return out;
}

// Sizes are in bytes. Every prompt is eight lines joined by seven line feeds, and any language
// other than exactly "en" or "es" falls back to the default.
TEST(Prompts, ChoseByExactLanguageWithTheirExactLengths) {
    struct Case {
        const char* language;
        std::size_t system_bytes;
        std::size_t merge_bytes;
        std::string_view system_start;
    };
    for (const Case& c : {Case{"en", 639, 173, "You are a precise meeting-notes assistant. Given a raw transcript, output:\n"},
                          Case{"es", 693, 177, "Eres un asistente"}, Case{"auto", 734, 172, "You are"},
                          Case{"", 734, 172, "You are"}, Case{"EN", 734, 172, "You are"},
                          Case{"es-ES", 734, 172, "You are"}}) {
        SCOPED_TRACE(c.language);
        auto system = notes_system_prompt(c.language);
        EXPECT_EQ(system.size(), c.system_bytes);
        EXPECT_TRUE(system.starts_with(c.system_start));
        EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 7);
        EXPECT_FALSE(system.ends_with("\n"));
        EXPECT_EQ(merge_prompt(c.language).size(), c.merge_bytes);
    }
    // The dash in the Spanish prompt is the single character U+2014.
    EXPECT_NE(notes_system_prompt("es").find("\"Responsable: \u2014\" si no se conoce"), std::string_view::npos);
}

TEST(Prompts, EveryTextWordForWord) {
    struct Case {
        const char* language;
        std::string system;
        std::string_view merge;
    };
    const std::string fallback_system = test::joined_lines(test::kDefaultSystemLines);
    const std::vector<Case> cases = {
        {"en", test::joined_lines(test::kEnglishSystemLines), test::kEnglishMerge},
        {"es", test::joined_lines(test::kSpanishSystemLines), test::kSpanishMerge},
        {"auto", fallback_system, test::kDefaultMerge},
        {"", fallback_system, test::kDefaultMerge},
        {"ES", fallback_system, test::kDefaultMerge},
        {"en-US", fallback_system, test::kDefaultMerge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(notes_system_prompt(c.language), c.system);
        EXPECT_EQ(merge_prompt(c.language), c.merge);
    }
}

TEST(Prompts, PartAndMergeFormats) {
    // The part prompt puts its header, a blank line, then the text.
    EXPECT_EQ(part_prompt(2, 3, "text"), "This is part 2 of 3 of one meeting.\n\ntext");
    // The merge request puts the language's merge text first, then the partial notes separated by
    // "---" lines.
    EXPECT_EQ(merge_request_prompt("es", {"a", "b", "c"}), std::string(test::kSpanishMerge) + "\n\na\n\n---\n\nb\n\n---\n\nc");
}

TEST(SplitTranscript, AtMostTheSingleRequestLimitStaysWhole) {
    // 24000 characters is the largest transcript sent in one request.
    const std::string ascii(24000, 'a');
    EXPECT_EQ(split_transcript(ascii), std::vector<std::string>{ascii});
    // "é" is two bytes but one character.
    const std::string accented = repeat("\u00e9", 12000) + "\n\n" + repeat("b", 11998);
    EXPECT_EQ(split_transcript(accented), std::vector<std::string>{accented});
    // An empty transcript still gives one empty part.
    EXPECT_EQ(split_transcript(""), std::vector<std::string>{""});
    EXPECT_EQ(split_transcript(accented + "c").size(), 2u);
}

TEST(SplitTranscript, PacksParagraphsWithinTheBudget) {
    const std::string p6000(6000, 'a');
    const std::string p15000(15000, 'b');
    // Two paragraphs of 6000 share a part of 12002 characters; a third does not fit beside them.
    const std::string pair = p6000 + "\n\n" + p6000;
    auto parts = split_transcript(pair + "\n\n" + pair + "\n\nz");
    EXPECT_EQ(parts, (std::vector<std::string>{pair, pair, "z"}));
    EXPECT_EQ(char_count(parts[0]), 12002u);

    // Extra line feeds stay inside a part; empty paragraphs at the transcript's start are dropped.
    const std::string a5000(5000, 'a');
    const std::string c7000(7000, 'c');
    const std::string d8000(8000, 'd');
    // Between the two 5000-character paragraphs the four line feeds stay inside the part. Of the
    // six before c7000, two are the cut and four end the first part. c7000 + 2 + d8000 is 15002
    // characters, over the budget, so each goes alone.
    parts = split_transcript("\n\n\n\n" + a5000 + "\n\n\n\n" + a5000 + "\n\n\n\n\n\n" + c7000 + "\n\n" + d8000);
    EXPECT_EQ(parts, (std::vector<std::string>{a5000 + "\n\n\n\n" + a5000 + "\n\n\n\n", c7000, d8000}));

    // A paragraph over the budget is cut, and its tail joins the next paragraph.
    parts = split_transcript(p6000 + "\n\n" + p15000 + "\n\n" + p6000);
    // p6000 beside p15000 would pass the budget, so p6000 goes alone. p15000 is cut at 12000, and
    // its 3000 tail joins "\n\n" and the last p6000.
    EXPECT_EQ(parts, (std::vector<std::string>{p6000, std::string(12000, 'b'), std::string(3000, 'b') + "\n\n" + p6000}));
}

// Long transcripts with few or no blank lines are cut at line ends, then between words, then
// between characters; nothing is lost but the separators at the cuts.
TEST(SplitTranscript, LongTextsWithoutBlankLinesAreCutByLinesThenWords) {
    struct Case {
        const char* name;
        std::string text;
        std::string_view cut_separator;  // the separator lost at each cut
    };
    // "[mic] " is 6 characters, 18 times "word " is 90 and "end." is 4, giving 100.
    const std::string line = "[mic] " + repeat("word ", 18) + "end.";  // 100 characters
    // Each "wörd " is 5 characters in 6 bytes, so the word cuts also count characters.
    const std::string words = repeat("w\u00f6rd ", 40000) + "end";
    const std::vector<Case> cases = {
        {"lines", joined(std::vector<std::string>(2000, line), "\n"), "\n"},
        {"words", words, " "},
        {"one long word", repeat("\u00e9", 200000), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = split_transcript(c.text);
        ASSERT_GT(parts.size(), 1u);
        for (const auto& part : parts) {
            // No part passes 12002 characters or is empty.
            EXPECT_LE(char_count(part), 12002u);
            EXPECT_FALSE(part.empty());
        }
        // Joining the parts again with the lost separator gives back the exact text.
        EXPECT_EQ(joined(parts, c.cut_separator), c.text);
    }
}

TEST(SplitTranscript, OnlyEmptyParagraphsGiveTheWholeTranscript) {
    // 24002 line feeds pass the single-request limit, but there is no non-empty paragraph to cut,
    // so the whole text comes back as one part.
    const std::string blank(24002, '\n');
    EXPECT_EQ(split_transcript(blank), std::vector<std::string>{blank});
}

}  // namespace
}  // namespace pallorin

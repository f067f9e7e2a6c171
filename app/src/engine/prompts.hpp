#pragma once
// The notes prompts, chosen by a meeting's language, and the cutting of long transcripts into
// parts that each fit one request.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pallorin {

// Characters are Unicode scalar values.
inline constexpr std::size_t kSingleRequestChars = 24000;
inline constexpr std::size_t kPartBudgetChars = 12000;
inline constexpr std::string_view kParagraphSeparator = "\n\n";
inline constexpr std::string_view kPartialNotesSeparator = "\n\n---\n\n";

// "en" and "es" (exactly) have their own texts; every other language gets the default ones.
std::string_view notes_system_prompt(std::string_view language);
std::string_view merge_prompt(std::string_view language);

// One part: the whole transcript when it has at most 24000 characters. Otherwise paragraphs
// ("\n\n") are packed into parts of at most 12000 characters (plus the separator being added);
// a paragraph too long for a part is cut at line ends, then between words, then anywhere, so
// that no part is longer than the budget. Never empty.
std::vector<std::string> split_transcript(std::string_view transcript);

// "This is part {i} of {n} of one meeting.\n\n{text}"
std::string part_prompt(std::size_t number, std::size_t count, std::string_view text);
// "{merge instruction}\n\n{partial notes joined by \n\n---\n\n}"
std::string merge_request_prompt(std::string_view language, const std::vector<std::string>& partial_notes);

// The number of Unicode scalar values (ill-formed bytes count one each).
std::size_t char_count(std::string_view text);

}  // namespace pallorin

#include "engine/prompts.hpp"

namespace pallorin {

std::string_view notes_system_prompt(std::string_view) { return {}; }
std::string_view merge_prompt(std::string_view) { return {}; }
std::vector<std::string> split_transcript(std::string_view transcript) { return {std::string(transcript)}; }
std::string part_prompt(std::size_t, std::size_t, std::string_view text) { return std::string(text); }
std::string merge_request_prompt(std::string_view, const std::vector<std::string>&) { return {}; }
std::size_t char_count(std::string_view text) { return text.size(); }

}  // namespace pallorin

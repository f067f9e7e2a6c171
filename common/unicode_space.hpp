#pragma once
// Unicode white space (the White_Space property): U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.

#include <string_view>
#include <vector>

namespace pallorin {

bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing white space. Ill-formed UTF-8 counts as non-space.
std::string_view trim_unicode_white_space(std::string_view utf8);
std::string_view trim_start_unicode_white_space(std::string_view utf8);
std::string_view trim_end_unicode_white_space(std::string_view utf8);

// True when the text is empty or holds only white space.
bool is_blank(std::string_view utf8);

// The maximal runs of characters that are not white space, in order; no empty pieces.
std::vector<std::string_view> split_unicode_white_space(std::string_view utf8);

}  // namespace pallorin

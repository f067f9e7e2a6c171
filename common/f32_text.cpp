#include "common/f32_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace pallorin {

std::string f32_text(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[64];
    // Without a format argument to_chars gives the shortest text that reads back as this float.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    if (e == std::string::npos) {
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // to_chars writes the exponent as printf does ("1e-07", "3e+38"); the shortest form has no
    // plus sign and no leading zeros there.
    std::size_t digits = e + 1;
    if (text[digits] == '+') {
        text.erase(digits, 1);
    } else if (text[digits] == '-') {
        ++digits;
    }
    const std::size_t first = text.find_first_not_of('0', digits);
    text.erase(digits, first - digits);
    return text;
}

}  // namespace pallorin

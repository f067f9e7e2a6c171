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
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace pallorin

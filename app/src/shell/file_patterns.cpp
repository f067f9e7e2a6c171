/*
 * Builds a case-blind glob for one extension, letter by letter: "Mp3" gives "*.[mM][pP]3"; digits,
 * '-', '_' and '.' pass unchanged, "*" stays "*", and any other character rejects the extension.
 */
#include "shell/file_patterns.hpp"

#include <cctype>

namespace pallorin {

std::optional<std::string> any_case_pattern(const std::string& extension) {
    if (extension.empty()) return std::nullopt;
    if (extension == "*") return std::string("*");
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (std::isdigit(c) || c == '-' || c == '_' || c == '.') {
            pattern += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return pattern;
}

}  // namespace pallorin

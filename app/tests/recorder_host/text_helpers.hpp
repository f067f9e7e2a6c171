#pragma once
// Reading what the recorder host and its fakes leave in files (logs, argument records).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pallorin::testing {

// The whole file, or "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// How often part occurs in text, overlapping occurrences included.
inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace pallorin::testing

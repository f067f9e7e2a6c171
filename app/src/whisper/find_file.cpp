/*
 * Searches a folder tree for a regular file whose name equals `name` when ASCII letters are
 * compared without case, going at most `depth` levels down. Each folder's files are checked before
 * any of its subfolders is entered, and subfolders are searched one after another, depth first.
 * Entries that cannot be read or examined are skipped rather than failing the search.
 */
#include <algorithm>
#include <system_error>

#include "common/utf8.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Only A to Z are folded; every other byte, including each byte of a non-ASCII character, must
    // match exactly.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name,
                                               unsigned depth) {
    // The depth counts folders: 1 searches only `folder`, 2 adds its direct subfolders, and so on.
    if (depth == 0) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;

    // Files of this folder are tried before any subfolder is entered.
    std::vector<std::filesystem::path> subfolders;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto path = folder / it->path().filename();
        std::error_code status_ec;
        // status follows symbolic links, so a link counts as the file or folder it points to, and
        // a link whose target is gone is skipped.
        const auto status = std::filesystem::status(path, status_ec);
        if (status_ec) continue;
        if (std::filesystem::is_regular_file(status)) {
            const std::string file_name = path.filename().string();
            // A name that is not valid UTF-8 never matches.
            if (is_valid_utf8(file_name) && equals_ignoring_ascii_case(file_name, name)) return path;
        } else if (std::filesystem::is_directory(status)) {
            subfolders.push_back(path);
        }
    }
    for (const auto& subfolder : subfolders) {
        // The first hit wins, in the order the directory iterator gave the subfolders.
        if (auto hit = find_file(subfolder, name, depth - 1)) return hit;
    }
    return std::nullopt;
}

}  // namespace pallorin

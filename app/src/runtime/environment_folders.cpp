/*
 * Reads folder paths from environment variables and lists one such folder's entries. Every failure
 * comes back as an empty result, never as an error.
 */
#include "runtime/environment_folders.hpp"

#include <string>
#include <system_error>

#include "common/utf8.hpp"
#include "platform/env.hpp"

namespace pallorin {

std::optional<std::filesystem::path> folder_from_env(const char* name) {
    auto value = env_get(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return std::filesystem::path(*value);
}

std::vector<std::filesystem::path> entries_of_env_folder(const char* name) {
    std::vector<std::filesystem::path> entries;
    auto folder = folder_from_env(name);
    if (!folder) return entries;
    std::error_code ec;
    std::filesystem::directory_iterator listing(*folder, ec);
    // Both opening the listing and each step report through ec; a failure at any point ends the
    // walk and keeps the entries gathered so far.
    for (auto it = listing; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        entries.push_back(it->path());
    }
    return entries;
}

}  // namespace pallorin

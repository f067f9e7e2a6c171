/*
 * Makes a folder and its missing parents by making the parent and retrying mkdir, treating a
 * folder already there as success.
 */
#include "core/folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

constexpr mode_t kFolderMode = 0777;

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<void, std::string> create_folder_all(const std::filesystem::path& folder) {
    if (folder.empty()) return std::unexpected(os_error_text(ENOENT));
    if (::mkdir(folder.c_str(), kFolderMode) == 0) return {};
    int error = errno;
    // ENOENT means a parent is missing: for "/a/b" with only "/" there, mkdir fails, "/a" is made,
    // then "/a/b" again; the root is its own parent, which stops the recursion.
    if (error == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent = create_folder_all(folder.parent_path()); !parent) return parent;
        if (::mkdir(folder.c_str(), kFolderMode) == 0) return {};
        error = errno;
    }
    // Made meanwhile by someone else, or there all along.
    if (is_folder(folder)) return {};
    return std::unexpected(os_error_text(error));
}

}  // namespace pallorin

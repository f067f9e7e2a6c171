#pragma once
// A private working folder in the system's temporary folder (TMPDIR, else /tmp), made with
// mkdtemp so no other job or user shares it, and removed with everything in it when its owner
// goes away.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/exit_removals.hpp"

namespace pallorin {

class PrivateFolder {
public:
    // The folder's name starts with `prefix`; six random characters follow. The temporary
    // folder itself is made first when missing; the error is the system's text.
    static std::expected<PrivateFolder, std::string> create(std::string_view prefix);

    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)), listed_(std::move(other.listed_)) {
        other.path_.clear();
    }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    PrivateFolder(std::filesystem::path path, ListedForExit listed) : path_(std::move(path)), listed_(std::move(listed)) {}
    std::filesystem::path path_;
    // Removed at the program's end too, when that comes while its owner still works in it.
    ListedForExit listed_;
};

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_folder();

}  // namespace pallorin

#pragma once
// A private working folder in the system's temporary folder (TMPDIR, else /tmp), made with
// mkdtemp so no other job or user shares it, and removed with everything in it when its owner
// goes away.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pallorin {

class PrivateFolder {
public:
    // The folder's name starts with `prefix`; six random characters follow. The temporary
    // folder itself is made first when missing; the error is the system's text.
    static std::expected<PrivateFolder, std::string> create(std::string_view prefix);

    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_folder();

}  // namespace pallorin

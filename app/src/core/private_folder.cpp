/*
 * Makes a folder under TMPDIR (or /tmp) with mkdtemp, lists it so it is removed at the program's
 * end as well, and removes it with its contents in the destructor. A moved-from object has an
 * empty path and removes nothing.
 */
#include "core/private_folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"
#include "core/folders.hpp"
#include "platform/env.hpp"

namespace pallorin {

std::filesystem::path system_temp_folder() {
    // A TMPDIR that is set but empty counts as unset.
    if (auto value = env_get("TMPDIR"); value && !value->empty()) return *value;
    return "/tmp";
}

std::expected<PrivateFolder, std::string> PrivateFolder::create(std::string_view prefix) {
    const std::filesystem::path temp = system_temp_folder();
    // A TMPDIR that names a folder not made yet is made, parents and all, rather than failing
    // every transcription.
    if (auto made = create_folder_all(temp); !made) return std::unexpected(made.error());
    const std::string pattern = (temp / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer that ends in
    // NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(os_error_text(errno));
    auto listed = list_live_folder(name.data());
    if (!listed) {
        ::rmdir(name.data());
        return std::unexpected(listed.error());
    }
    return PrivateFolder(std::filesystem::path(name.data()), std::move(*listed));
}

PrivateFolder::~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pallorin

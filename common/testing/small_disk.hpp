#pragma once
// A disk that fills up: a tmpfs of a few kilobytes mounted on a private folder, for tests of what
// a full disk leaves behind. Mounting needs the right to mount; where the test may not, it gets
// nothing and says so (tests then skip, or use /dev/full where a path allows).

#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "common/testing/temp_folder.hpp"

namespace pallorin::test_support {

class SmallDisk {
public:
    // A mounted disk of `bytes` (rounded up to whole pages by the kernel), or nullptr.
    static std::unique_ptr<SmallDisk> mount(std::size_t bytes) {
        auto disk = std::unique_ptr<SmallDisk>(new SmallDisk());
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        if (::mount("tmpfs", disk->folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return nullptr;
        }
        disk->mounted_ = true;
        return disk;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        // Lazily, so a file a child still holds open does not keep the mount.
        if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
    }

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return folder_.path() / name; }

private:
    SmallDisk() : folder_("pallorin-small-disk") {}
    TempFolder folder_;
    bool mounted_ = false;
};

}  // namespace pallorin::test_support

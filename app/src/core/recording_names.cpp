#include "core/recording_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

// Far more than one second can produce; past it something is wrong with the folder.
constexpr int kMaxNameSuffix = 10'000;

std::filesystem::path candidate(const std::filesystem::path& folder, std::string_view stem, int n) {
    std::string name(stem);
    if (n > 1) name += "-" + std::to_string(n);
    name += ".wav";
    return folder / name;
}

}  // namespace

std::string recording_stem_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return text;
}

std::filesystem::path free_recording_path(const std::filesystem::path& folder, std::string_view stem) {
    for (int n = 1; n < kMaxNameSuffix; ++n) {
        auto path = candidate(folder, stem, n);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
    }
    return candidate(folder, stem, kMaxNameSuffix);
}

std::expected<std::filesystem::path, std::string> reserve_recording_path(const std::filesystem::path& folder,
                                                                         std::string_view stem) {
    for (int n = 1; n <= kMaxNameSuffix; ++n) {
        auto path = candidate(folder, stem, n);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST && errno != ELOOP) return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(os_error_text(EEXIST));
}

}  // namespace pallorin

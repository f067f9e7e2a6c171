#include "core/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/folders.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

constexpr const char* kLogFile = "pallorin.log";
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

std::string local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    size_t length = std::strftime(text, sizeof text, kTimeFormat, &local);
    return std::string(text, length);
}

}  // namespace

void append_log(const std::filesystem::path& data_dir, std::string_view message) {
    const std::filesystem::path folder = data_dir / kLogsFolder;
    (void)create_folder_all(folder);
    // Opened without waiting and appended to only when it is a regular file: a FIFO or a device
    // of that name must never hold up a command.
    UniqueFd fd(::open((folder / kLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       0666));
    if (!fd) return;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    std::string line = local_time_now();
    line += ' ';
    line += message;
    line += '\n';
    (void)write_all(fd.get(), line);
}

}  // namespace pallorin

#include "core/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>

#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr mode_t kLockFileMode = 0666;

std::atomic<bool> lock_held{false};

}  // namespace

std::optional<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir) {
    if (!create_folder_all(data_dir)) return DataFolderLock{};
    // Close-on-exec: a child program holding the descriptor would keep the lock after the
    // program has ended.
    UniqueFd file(::open((data_dir / kDataFolderLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         kLockFileMode));
    if (!file) return DataFolderLock{};
    int rc;
    do {
        rc = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) return std::nullopt;
    if (rc == 0) lock_held.store(true);
    return DataFolderLock{std::move(file)};
}

bool data_folder_lock_held() { return lock_held.load(); }

std::string data_folder_taken_text(const std::filesystem::path& data_dir) {
    return "Pallorin is already running with the data folder " + data_dir.string() + ".";
}

}  // namespace pallorin

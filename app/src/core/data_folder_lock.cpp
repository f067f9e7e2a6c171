#include "core/data_folder_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/os_error.hpp"
#include "core/app_log.hpp"
#include "core/folders.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

// Two bytes of the lock file say what the program that holds them is doing. The life byte is held
// from the start until the process ends; the running byte as well, until the exit begins. Both
// are taken in one call, so no start ever sees the one without the other.
//
// They are open-file-description locks: they belong to the one descriptor this process keeps
// open and go when the kernel closes it, also for a killed process, so nothing stale can outlive
// the program (a marker file could). Unlike process-owned record locks, no other descriptor of
// the same file that this process closes takes them away; unlike whole-file locks, they come in
// byte ranges, which is what lets a program say "ending" while it still holds the folder.
constexpr off_t kLifeByte = 0;
constexpr off_t kRunningByte = 1;
constexpr off_t kBothBytes = 2;
constexpr mode_t kLockFileMode = 0666;
// On top of the first program's longest exit, for what it does besides its bounded waits and for
// a busy machine. Past this the first program is taken to be stuck.
constexpr auto kEndingWaitMargin = 10s;
constexpr auto kEndingPoll = 50ms;

constexpr const char* kWaitingLine = "Waiting for the Pallorin that is ending on this data folder.";
constexpr const char* kNoLockLine = "Going on without the data folder lock: ";

// The lock file's descriptor while this process holds the folder, else -1. It stays open until
// the process ends: closing it would let the locks go.
std::atomic<int> held_fd{-1};
// Also without the lock: a window asked to come forward answers from it.
std::atomic<bool> ending_marked{false};

struct flock byte_range(short type, off_t start, off_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// 0, or the failure's error number.
int set_lock(int fd, struct flock range) {
    while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

enum class Attempt { taken, running, ending, failed };

struct Outcome {
    Attempt attempt;
    int error = 0;
};

Outcome try_lock(int fd) {
    const int error = set_lock(fd, byte_range(F_WRLCK, kLifeByte, kBothBytes));
    if (error == 0) return {Attempt::taken};
    if (error != EAGAIN && error != EACCES) return {Attempt::failed, error};
    // Only looked at, never taken: a start that took it would look like a running program.
    struct flock running = byte_range(F_WRLCK, kRunningByte, 1);
    // A holder that cannot be asked is taken to run: never two programs on one folder.
    if (::fcntl(fd, F_OFD_GETLK, &running) != 0) return {Attempt::running};
    // Free also when the holder ended since the first call: the next round takes the folder.
    return {running.l_type == F_UNLCK ? Attempt::ending : Attempt::running};
}

std::expected<void, FolderTaken> without_lock(const std::filesystem::path& data_dir, int error) {
    append_log(data_dir, std::string(kNoLockLine) + (data_dir / kDataFolderLockName).string() + ": " +
                             os_error_text(error));
    return {};
}

}  // namespace

std::expected<void, FolderTaken> claim_data_folder(const std::filesystem::path& data_dir,
                                                   std::chrono::milliseconds exit_limit) {
    // Its set-up meets the same trouble and reports it.
    if (!create_folder_all(data_dir)) return {};
    // Close-on-exec: a child program holding the descriptor would keep the lock after the
    // program has ended.
    UniqueFd file(::open((data_dir / kDataFolderLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                         kLockFileMode));
    if (!file) return without_lock(data_dir, errno);
    const auto deadline = std::chrono::steady_clock::now() + exit_limit + kEndingWaitMargin;
    bool waiting = false;
    while (true) {
        const Outcome outcome = try_lock(file.get());
        switch (outcome.attempt) {
            case Attempt::taken:
                held_fd.store(file.release());
                return {};
            case Attempt::failed:
                return without_lock(data_dir, outcome.error);
            case Attempt::running:
                return std::unexpected(FolderTaken::running);
            case Attempt::ending:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(FolderTaken::ending);
        if (!waiting) append_log(data_dir, kWaitingLine);
        waiting = true;
        std::this_thread::sleep_for(kEndingPoll);
    }
}

void mark_data_folder_ending() {
    ending_marked.store(true);
    const int fd = held_fd.load();
    if (fd >= 0) (void)set_lock(fd, byte_range(F_UNLCK, kRunningByte, 1));
}

bool data_folder_ending_marked() { return ending_marked.load(); }

bool data_folder_lock_held() { return held_fd.load() >= 0; }

std::string data_folder_taken_text(const std::filesystem::path& data_dir, FolderTaken why) {
    if (why == FolderTaken::ending) {
        return "Pallorin is still ending on the data folder " + data_dir.string() + "; try again when it has closed.";
    }
    return "Pallorin is already running with the data folder " + data_dir.string() + ".";
}

}  // namespace pallorin

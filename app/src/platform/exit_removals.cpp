/*
 * Keeps two process-wide lists of paths to delete when the program stops: live folders and
 * unfinished files. Listing a path returns a ListedForExit handle whose release takes the path off
 * again. remove_listed marks its list as ending, so later listings fail with ECANCELED, then
 * copies the paths under the lock and removes them outside it.
 */
#include "platform/exit_removals.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

// What a stopping owner wrote just as its path was removed (a file made again, a file created in
// a folder being emptied) makes the removal fail once or come back; a few more tries take it.
constexpr int kRemoveAttempts = 3;
constexpr auto kRemoveRetryPause = 20ms;

// The program's two lists, never destroyed.
ExitRemovals& live_folders() {
    // Allocated with new and never deleted, so the lists still exist for calls made while static
    // objects are being destroyed.
    static auto* folders = new ExitRemovals;
    return *folders;
}

ExitRemovals& unfinished_files() {
    static auto* files = new ExitRemovals;
    return *files;
}

}  // namespace

std::expected<ListedForExit, std::string> list_live_folder(std::filesystem::path folder) {
    return live_folders().list(std::move(folder));
}

void remove_live_folders() { live_folders().remove_listed(); }

std::expected<ListedForExit, std::string> list_unfinished_file(std::filesystem::path file) {
    return unfinished_files().list(std::move(file));
}

void remove_unfinished_files() { unfinished_files().remove_listed(); }

ListedForExit& ListedForExit::operator=(ListedForExit&& other) noexcept {
    if (this != &other) {
        // This handle's own path is unlisted first; the other handle is left empty so it unlists
        // nothing.
        release();
        list_ = std::exchange(other.list_, nullptr);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void ListedForExit::release() {
    if (list_ == nullptr) return;
    // list_ is nulled before unlisting, so a second release does nothing.
    std::exchange(list_, nullptr)->unlist(path_);
    path_.clear();
}

std::expected<ListedForExit, std::string> ExitRemovals::list(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    if (ending_) return std::unexpected(os_error_text(ECANCELED));
    paths_.insert(path);
    return ListedForExit(*this, std::move(path));
}

void ExitRemovals::unlist(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (auto found = paths_.find(path); found != paths_.end()) paths_.erase(found);
}

void ExitRemovals::remove_listed() {
    std::vector<std::filesystem::path> paths;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        // Copied so the slow removals run without the lock, and unlist calls from other threads
        // don't wait on them.
        paths.assign(paths_.begin(), paths_.end());
    }
    for (const auto& path : paths) {
        for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
            // symlink_status counts a leftover link as present; each attempt that leaves the path
            // is followed by a 20 ms pause, up to three attempts, with errors ignored.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) break;
            std::this_thread::sleep_for(kRemoveRetryPause);
        }
    }
}

}  // namespace pallorin

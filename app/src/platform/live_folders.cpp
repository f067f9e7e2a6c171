#include "platform/live_folders.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

// A file that a stopping owner created just as its folder was emptied makes the folder's own
// removal fail once; a few more tries take it.
constexpr int kRemoveAttempts = 3;
constexpr auto kRemoveRetryPause = 20ms;

struct LiveFolders {
    std::mutex mutex;
    std::multiset<std::filesystem::path> folders;
    bool ending = false;
};

// Never destroyed: owners on detached threads may still let their folders go at the end.
LiveFolders& live_folders() {
    static auto* folders = new LiveFolders;
    return *folders;
}

}  // namespace

std::expected<LiveFolder, std::string> LiveFolder::list(std::filesystem::path folder) {
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    if (live.ending) return std::unexpected(os_error_text(ECANCELED));
    live.folders.insert(folder);
    return LiveFolder(std::move(folder));
}

LiveFolder& LiveFolder::operator=(LiveFolder&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::exchange(other.folder_, {});
    }
    return *this;
}

void LiveFolder::release() {
    if (folder_.empty()) return;
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    if (auto found = live.folders.find(folder_); found != live.folders.end()) live.folders.erase(found);
    folder_.clear();
}

void remove_live_folders() {
    auto& live = live_folders();
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(live.mutex);
        live.ending = true;
        folders.assign(live.folders.begin(), live.folders.end());
    }
    for (const auto& folder : folders) {
        for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            if (!std::filesystem::exists(folder, ignored)) break;
            std::this_thread::sleep_for(kRemoveRetryPause);
        }
    }
}

}  // namespace pallorin

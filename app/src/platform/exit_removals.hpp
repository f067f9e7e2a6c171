#pragma once
// Paths that must not outlive the work on them: while its owner works on a path the path is
// listed, and the program's exit removes whatever is still listed, with everything in it.

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace pallorin {

class ExitRemovals;

// One listed path. Letting it go (its owner finished, or cleaned up after itself) takes it off
// the list and leaves the path as it is.
class ListedForExit {
public:
    ListedForExit() = default;
    ListedForExit(ListedForExit&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), path_(std::exchange(other.path_, {})) {}
    ListedForExit& operator=(ListedForExit&& other) noexcept;
    ListedForExit(const ListedForExit&) = delete;
    ListedForExit& operator=(const ListedForExit&) = delete;
    ~ListedForExit() { release(); }

    void release();

private:
    friend class ExitRemovals;
    ListedForExit(ExitRemovals& list, std::filesystem::path path) : list_(&list), path_(std::move(path)) {}
    ExitRemovals* list_ = nullptr;
    std::filesystem::path path_;
};

// One list of such paths. Lists live as long as the program: owners on detached threads may
// still let their paths go while it ends.
class ExitRemovals {
public:
    // Fails once remove_listed has run: nothing new is begun while the program ends.
    std::expected<ListedForExit, std::string> list(std::filesystem::path path);
    // Removes every listed path with everything in it, errors ignored; from then on nothing can
    // be listed.
    void remove_listed();

private:
    friend class ListedForExit;
    void unlist(const std::filesystem::path& path);
    std::mutex mutex_;
    std::multiset<std::filesystem::path> paths_;
    bool ending_ = false;
};

}  // namespace pallorin

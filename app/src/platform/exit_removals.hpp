#pragma once
// Paths that must not outlive the work on them: while its owner works on a path the path is
// listed, and the program's exit removes whatever is still listed, with everything in it. The
// program keeps two such lists: unfinished files and live folders.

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

// Files that only finished work may leave behind: while a file is being made its maker lists it.
// The exit ends the programs that write such files (end_program_children) before it removes
// them. Fails (with the system's text for ECANCELED) once remove_unfinished_files has run:
// nothing new is begun while the program ends, and the caller removes the file itself.
std::expected<ListedForExit, std::string> list_unfinished_file(std::filesystem::path file);

// Removes every listed file, errors ignored; from then on nothing can be listed. For the
// program's exit, after end_program_children.
void remove_unfinished_files();

// Temporary folders that must not outlive the program: each owner lists its folder for as long
// as it works in it. Fails once remove_live_folders has run: nothing new is made while the
// program ends.
std::expected<ListedForExit, std::string> list_live_folder(std::filesystem::path folder);

// Removes every listed folder with everything in it, errors ignored; from then on nothing can be
// listed. For the program's exit.
void remove_live_folders();

}  // namespace pallorin

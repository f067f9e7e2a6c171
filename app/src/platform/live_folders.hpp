#pragma once
// Temporary folders that must not outlive the program: each owner lists its folder for as long
// as it works in it, and the program's end removes whatever is still listed.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace pallorin {

class LiveFolder {
public:
    LiveFolder() = default;
    // Fails once remove_live_folders has run: nothing new is made while the program ends.
    static std::expected<LiveFolder, std::string> list(std::filesystem::path folder);
    LiveFolder(LiveFolder&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    LiveFolder& operator=(LiveFolder&& other) noexcept;
    LiveFolder(const LiveFolder&) = delete;
    LiveFolder& operator=(const LiveFolder&) = delete;
    ~LiveFolder() { release(); }

private:
    explicit LiveFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    void release();
    std::filesystem::path folder_;
};

// Removes every listed folder with everything in it, errors ignored; from then on nothing can be
// listed. For the program's exit.
void remove_live_folders();

}  // namespace pallorin

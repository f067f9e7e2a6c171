#include "core/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "core/data_folder_lock.hpp"
#include "core/file_replace.hpp"
#include "core/folders.hpp"
#include "core/private_folder.hpp"
#include "core/recording_names.hpp"
#include "core/recording_note.hpp"
#include "platform/proc_stat.hpp"

namespace pallorin {
namespace {

constexpr std::string_view kProgramNameStart = "pallorin";
// mkdtemp's part of a working folder's name.
constexpr std::size_t kRandomPartLength = 6;

bool is_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The process id in "<kind><pid>-XXXXXX"; nothing for any other name.
std::optional<pid_t> working_folder_owner(std::string_view name) {
    for (std::string_view kind : {kStemsFolderKind, kWhisperFolderKind, kCallFolderKind}) {
        if (!name.starts_with(kind)) continue;
        std::string_view rest = name.substr(kind.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        const std::string_view random = rest.substr(dash + 1);
        if (random.size() != kRandomPartLength || !std::ranges::all_of(random, is_alphanumeric)) return std::nullopt;
        pid_t pid = 0;
        const std::string_view digits = rest.substr(0, dash);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
        // Only the form the maker writes: no sign, no leading zero.
        if (std::to_string(pid) != digits) return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

// A process (not one thread of another) that runs, not a zombie, and was started from a program
// whose name begins with "pallorin". A reused process id of any other program is no Pallorin.
bool is_live_pallorin(pid_t pid) {
    if (pid == ::getpid()) return true;
    const auto stat = read_proc_stat(pid);
    // A thread of a live Pallorin reads as one too, by its name and state.
    return stat && !stat->ended() && stat->name.starts_with(kProgramNameStart) && leads_thread_group(pid);
}

void remove_dead_programs_folders(const std::filesystem::path& temp) {
    const uid_t user = ::geteuid();
    std::error_code ec;
    std::filesystem::directory_iterator it(temp, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto owner = working_folder_owner(it->path().filename().string());
        if (!owner) continue;
        // Never through a link, and never another user's folder.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user) continue;
        if (is_live_pallorin(*owner)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
}

}  // namespace

std::string own_folder_prefix(std::string_view kind) { return std::string(kind) + std::to_string(::getpid()) + "-"; }

void remove_leftovers(const std::filesystem::path& data_dir) {
    if (data_folder_lock_held()) {
        remove_unfinished_writes(data_dir);
        remove_unfinished_notes(data_dir);
        remove_import_temporaries(data_dir / kRecordingsFolder);
    }
    remove_dead_programs_folders(system_temp_folder());
}

}  // namespace pallorin

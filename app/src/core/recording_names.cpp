/*
 * Makes timestamped WAV names and puts files under them without ever replacing an existing one.
 * free_recording_path and place_recording both walk the same candidate series (stem.wav,
 * stem-2.wav, …): the first only probes for a free name, the second renames a file into the first
 * name it can take atomically, moving on when a name turns out to exist. Imports get their own
 * exclusive temporary names, ".import-<pid>-<n>.wav", built from the process id and a process-wide
 * counter, which is_import_temporary_name recognises and remove_import_temporaries clears.
 */
#include "core/recording_names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "common/os_error.hpp"

namespace pallorin {
namespace {

// Far more than one second can produce; past it something is wrong with the folder.
constexpr int kMaxNameSuffix = 10'000;
constexpr std::string_view kImportTemporaryStart = ".import-";
constexpr std::string_view kWavEnd = ".wav";

// n of 1 gives the bare stem and any larger n is appended after a dash, so stem "s" with n 1 gives
// s.wav and with n 3 gives s-3.wav.
std::filesystem::path candidate(const std::filesystem::path& folder, std::string_view stem, int n) {
    std::string name(stem);
    if (n > 1) name += "-" + std::to_string(n);
    name += kWavEnd;
    return folder / name;
}

// Empty text counts as not decimal, so a name like ".import--.wav" is rejected.
bool is_decimal(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Moves `from` to `to` unless `to` exists. A filesystem that refuses the no-replace flag gets a
// hard link, which fails on an existing name just the same, and the old name is dropped after.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the check and the move one atomic step, failing with EEXIST when `to`
    // exists; EINVAL or ENOSYS means the filesystem or kernel lacks the flag.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // If the old name cannot be dropped, the new link is removed again so the file keeps only its
    // old name, and the first unlink's error is answered.
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

}  // namespace

std::string recording_stem_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The format yields 17 characters, which fit the 32-byte buffer with its terminator.
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return text;
}

std::filesystem::path free_recording_path(const std::filesystem::path& folder, std::string_view stem,
                                          const std::function<bool(const std::filesystem::path&)>& taken) {
    for (int n = 1; n < kMaxNameSuffix; ++n) {
        auto path = candidate(folder, stem, n);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still occupies its name.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        if (!taken || !taken(path)) return path;
    }
    // Only reached when names 1 through 9999 all exist.
    return candidate(folder, stem, kMaxNameSuffix);
}

std::expected<std::filesystem::path, std::string> create_import_temporary(const std::filesystem::path& folder) {
    // Atomic and static, so concurrent imports in one program never draw the same number; the pid
    // keeps different programs apart.
    static std::atomic<unsigned> counter{0};
    const std::string start = std::string(kImportTemporaryStart) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < kMaxNameSuffix; ++attempt) {
        const auto path = folder / (start + std::to_string(counter.fetch_add(1)) + std::string(kWavEnd));
        // O_EXCL fails with EEXIST on any existing name and O_NOFOLLOW refuses a link there; the
        // descriptor is closed at once because only the name is kept.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Left by an earlier program of the same process id: another number is free.
        if (errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    return std::unexpected(os_error_text(EEXIST));
}

// ".import-123-7.wav" is stripped to "123-7", splits at the first dash into "123" and "7", and
// passes; ".import-123.wav" has no dash and fails.
bool is_import_temporary_name(std::string_view name) {
    if (!name.starts_with(kImportTemporaryStart) || !name.ends_with(kWavEnd)) return false;
    name.remove_prefix(kImportTemporaryStart.size());
    name.remove_suffix(kWavEnd.size());
    const auto dash = name.find('-');
    return dash != std::string_view::npos && is_decimal(name.substr(0, dash)) && is_decimal(name.substr(dash + 1));
}

std::expected<std::filesystem::path, std::string> place_recording(const std::filesystem::path& file,
                                                                  std::string_view stem, const PlacementNote& note) {
    for (int n = 1; n <= kMaxNameSuffix; ++n) {
        auto path = candidate(file.parent_path(), stem, n);
        // A name the note calls taken is skipped with no claim and no release.
        if (note.taken && note.taken(path)) continue;
        if (note.claim) {
            if (auto claimed = note.claim(path); !claimed) return std::unexpected(claimed.error());
        }
        const int error = rename_no_replace(file, path);
        if (error == 0) return path;
        // release runs only for a claimed name the rename did not take; on success the claim stays
        // with the placed file.
        if (note.release) note.release(path);
        // EEXIST moves on to the next suffix; any other error stops placing with `file` unmoved.
        if (error != EEXIST) return std::unexpected(os_error_text(error));
    }
    return std::unexpected(os_error_text(EEXIST));
}

void remove_import_temporaries(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // The first directory error ends the sweep silently.
    for (; !ec && it != end; it.increment(ec)) {
        if (!is_import_temporary_name(it->path().filename().string())) continue;
        struct stat info {};
        // lstat does not follow links, so only regular files of that name are unlinked.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace pallorin

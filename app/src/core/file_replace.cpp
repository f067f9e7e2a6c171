/*
 * Writes a file whole through a temporary beside it, flushes what it wrote and the folder's
 * entries to the disk, and at the next start finds and removes temporaries a cut-off writer left.
 * replace_file makes the temporary under a name from temporary_beside, writes and closes it, then
 * hands it to put_in_place, which flushes it, renames it over the target and flushes the folder.
 * The temporary's name carries the writer's process id, so remove_unfinished_replacements can read
 * it back with read_temporary_name and remove only those whose writer has ended.
 */
#include "core/file_replace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "common/os_error.hpp"
#include "platform/process.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::string_view kTranscriptEnd = ".md";

// The process id and a counter shared by all threads keep two writers of one target, in this
// process or another, from picking the same name.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(counter.fetch_add(1)) + std::string(kTemporaryEnd));
}

// The error number is taken before unlink runs, because a failing unlink would overwrite errno.
std::unexpected<std::string> failed_leaving_no_temporary(int error, const std::filesystem::path& temporary) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error_text(error));
}

// Strips a "." and a decimal number from the end of `text`; nothing when it does not end so.
template <class Number>
std::optional<Number> take_last_number(std::string_view& text) {
    const auto dot = text.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == text.size()) return std::nullopt;
    Number number{};
    const char* first = text.data() + dot + 1;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, number);
    // Anything after the digits makes the name not ours; `text` is only shortened on success, so a
    // failed call leaves it whole.
    if (error != std::errc() || end != last) return std::nullopt;
    text = text.substr(0, dot);
    return number;
}

struct Temporary {
    std::string_view target;
    pid_t writer;
};

// ".<target>.<pid>.<n>.tmp" read back; nothing for any other name.
std::optional<Temporary> read_temporary_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kTemporaryEnd)) return std::nullopt;
    name.remove_prefix(1);
    name.remove_suffix(kTemporaryEnd.size());
    // Numbers come off from the end, so a target with dots of its own survives:
    // "settings.json.1234.0" loses the counter 0, then the pid 1234, leaving "settings.json".
    if (!take_last_number<unsigned>(name)) return std::nullopt;
    auto writer = take_last_number<pid_t>(name);
    // from_chars accepts a minus sign for the signed pid_t, so zero and negative ids are refused
    // here; an empty target means the name was only numbers.
    if (!writer || *writer <= 0 || name.empty()) return std::nullopt;
    // The target views into `name`, so it is valid only while the caller's string lives.
    return Temporary{name, *writer};
}

// Flushes a file to the disk, or a folder's entries after everything in it; links are left.
std::expected<void, std::string> sync_to_disk(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a link at `path` fail to open rather than flush what it points to.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) {
        std::error_code ec;
        std::filesystem::directory_iterator it(path, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            const auto type = it->symlink_status(type_ec).type();
            // Links, other special files and entries whose type could not be read are skipped; a
            // folder is flushed only after everything in it.
            if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) continue;
            if (auto synced = sync_to_disk(it->path()); !synced) return synced;
        }
        // An error while listing is reported rather than flushing a folder that was only partly
        // walked.
        if (ec) return std::unexpected(os_error_text(ec.value()));
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

bool writer_is_gone(pid_t writer) {
    // Called before this process replaces anything, a temporary with its own id cannot be in
    // flight, so it came from an earlier process with this id.
    if (writer == ::getpid()) return true;
    // Signal 0 only checks existence: ESRCH means no such process, while EPERM (a live process of
    // another user) keeps the file.
    return ::kill(writer, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from waiting for a writer on a named pipe, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; anything not regular is then refused with
    // EINVAL's text.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(os_error_text(EINVAL));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> sync_folder_entries(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error_text(errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
    const auto temporary = temporary_beside(path);
    // O_EXCL with O_NOFOLLOW fails on any existing name, a link included, so the temporary is
    // always a new file made by this call.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return std::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), text); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // release hands the descriptor over so UniqueFd does not close it again; close can report an
    // earlier write's error, so its failure counts.
    if (::close(fd.release()) != 0) return failed_leaving_no_temporary(errno, temporary);
    if (auto placed = put_in_place(temporary, path); !placed) {
        ::unlink(temporary.c_str());
        return placed;
    }
    return {};
}

std::expected<void, std::string> put_in_place(const std::filesystem::path& finished,
                                              const std::filesystem::path& target) {
    // On the disk before the rename: after a power cut the name holds the old content or the
    // new, never an empty file.
    if (auto synced = sync_to_disk(finished); !synced) return synced;
    // A failed rename leaves `finished` in place for the caller to remove.
    if (::rename(finished.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    // The rename itself lives in the folder.
    if (UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        (void)::fsync(folder.get());
    }
    return {};
}

void remove_unfinished_replacements(const std::filesystem::path& folder,
                                    const std::function<bool(std::string_view name)>& is_target) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // Listing errors, a missing folder included, end the walk quietly: removal is best effort.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto temporary = read_temporary_name(name);
        // The name is checked first, so kill is only tried for names in the temporary form.
        if (!temporary || !is_target(temporary->target) || !writer_is_gone(temporary->writer)) continue;
        // Only a file this program made: a link or a folder of that name is left alone.
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
        ::unlink(it->path().c_str());
    }
}

void remove_unfinished_writes(const std::filesystem::path& data_dir) {
    // Settings temporaries sit in the data folder itself; in the transcripts folder any target
    // ending in ".md" counts.
    remove_unfinished_replacements(data_dir, [](std::string_view name) { return name == kSettingsFileName; });
    remove_unfinished_replacements(data_dir / kTranscriptsFolder,
                                   [](std::string_view name) { return name.ends_with(kTranscriptEnd); });
}

}  // namespace pallorin

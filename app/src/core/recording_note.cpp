/*
 * Keeps small JSON notes naming unfinished recordings: one per recording in recording-notes/ under
 * the data folder, plus one older single note at the data folder's root. Writing checks that the
 * folder and the note's place hold nothing unexpected, then hands compact JSON to replace_file.
 * Reading opens without following links or blocking, reads at most 4096 bytes and parses without
 * exceptions; a regular file that names no acceptable WAV, or one other than the name the note's
 * own file name gives, is unlinked. Non-regular things at note places are left alone and logged
 * once per process through a set shared by all callers.
 */
#include "core/recording_note.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "core/app_log.hpp"
#include "core/file_replace.hpp"
#include "core/folders.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;

// Bytes past this are never read, so a longer note fails to parse and take_note removes it.
constexpr std::size_t kLargestNote = 4096;
constexpr std::string_view kWavEnd = ".wav";

// A name the note may give: one file of recordings/, never a path that leaves it.
bool is_recording_file_name(const std::string& name) {
    // The leading-dot test also rules out "." and ".." and import temporaries; the slash test
    // keeps "../a.wav" from leaving recordings/.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != ".." && !name.starts_with('.') && name.ends_with(kWavEnd);
}

fs::path notes_folder(const fs::path& data_dir) { return data_dir / kRecordingNotesFolder; }

fs::path note_place(const fs::path& data_dir, const fs::path& wav) {
    // Wav "a.wav" gives recording-notes/a.wav.json.
    return notes_folder(data_dir) / (wav.filename().string() + std::string(kRecordingNoteEnd));
}

// What stands at a place, for a sentence: "a named pipe", "a folder", …
std::string what_is_there(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a file";
}

std::string in_the_way(const fs::path& place, mode_t mode) {
    return "Couldn't note the recording: " + place.string() + " is " + what_is_there(mode) +
           ", where Pallorin keeps its notes of recordings. Move it away and try again.";
}

// Each place is logged once in the program's life: the notes are read at every Record.
void log_once(const fs::path& data_dir, const fs::path& place, mode_t mode) {
    // Shared by all threads; the lock covers only the insert, so append_log runs outside it.
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        if (!logged.insert(place.string()).second) return;
    }
    append_log(data_dir, "Left alone: " + place.string() + " is " + what_is_there(mode) +
                             ", not a note of a recording.");
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

enum class NoteRead { read, missing, in_the_way, unreadable };

// Opened without following a link and without waiting on a named pipe, read only when it is a
// regular file.
NoteRead read_note_text(const fs::path& data_dir, const fs::path& place, std::string& text) {
    // O_NONBLOCK keeps a named pipe from blocking the open, O_NOFOLLOW makes a link fail here so
    // lstat below reports it, and O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(place.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return NoteRead::missing;
        struct stat info {};
        // A regular file that cannot be opened, for example for lack of permission, counts as
        // unreadable and is neither logged nor removed.
        if (::lstat(place.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            log_once(data_dir, place, info.st_mode);
            return NoteRead::in_the_way;
        }
        return NoteRead::unreadable;
    }
    struct stat info {};
    // fstat checks the object actually opened, not whatever the name points to now.
    if (::fstat(fd.get(), &info) != 0) return NoteRead::unreadable;
    if (!S_ISREG(info.st_mode)) {
        log_once(data_dir, place, info.st_mode);
        return NoteRead::in_the_way;
    }
    // The buffer is sized to the limit first and shrunk to the bytes read; EINTR retries, while an
    // error or end of file keeps what arrived.
    text.assign(kLargestNote, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return NoteRead::read;
}

// The note at `place`, when it names a recording; `expected_wav`, when given, is the only name it
// may give (a note in recording-notes/ names the file its own name carries).
std::optional<RecordingNote> parse_note(const fs::path& data_dir, const fs::path& place, const std::string& text,
                                        const std::optional<std::string>& expected_wav) {
    // With exceptions off, bad JSON yields a discarded value that fails is_object.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto wav = value.find("wav");
    if (wav == value.end() || !wav->is_string() || !is_recording_file_name(wav->get<std::string>())) {
        return std::nullopt;
    }
    // A file recording-notes/a.wav.json must say "wav":"a.wav"; one saying "b.wav" is dropped.
    if (expected_wav && wav->get<std::string>() != *expected_wav) return std::nullopt;
    RecordingNote note;
    note.place = place;
    note.wav = data_dir / kRecordingsFolder / wav->get<std::string>();
    // Missing or wrongly typed optional fields keep their defaults of -1, 0 and 0; a negative
    // recorderStart is ignored.
    if (auto pid = value.find("recorderPid"); pid != value.end() && pid->is_number_integer()) {
        note.recorder = pid->get<pid_t>();
    }
    if (auto start = value.find("recorderStart"); start != value.end() && start->is_number_unsigned()) {
        note.recorder_start = start->get<std::uint64_t>();
    }
    if (auto noted = value.find("notedAt"); noted != value.end() && noted->is_number_integer()) {
        note.noted_ms = noted->get<std::int64_t>();
    }
    return note;
}

// Reads the note at `place`; a regular file that names nothing storable is removed.
std::optional<RecordingNote> take_note(const fs::path& data_dir, const fs::path& place,
                                       const std::optional<std::string>& expected_wav) {
    std::string text;
    if (read_note_text(data_dir, place, text) != NoteRead::read) return std::nullopt;
    auto note = parse_note(data_dir, place, text, expected_wav);
    // Only reached after a successful read, so only regular files are ever unlinked here.
    if (!note) ::unlink(place.c_str());
    return note;
}

// The file name of recordings/ that a note's own name gives: "<name>.wav.json".
std::optional<std::string> noted_wav_name(const std::string& note_name) {
    // "a.wav.json" gives "a.wav"; "x.json" gives "x", which fails the WAV check.
    if (!note_name.ends_with(kRecordingNoteEnd)) return std::nullopt;
    std::string wav = note_name.substr(0, note_name.size() - kRecordingNoteEnd.size());
    if (!is_recording_file_name(wav)) return std::nullopt;
    return wav;
}

// The notes folder itself, when it is one; anything else there is logged once.
bool notes_folder_usable(const fs::path& data_dir) {
    struct stat info {};
    // lstat, so a link to a folder is not used; a missing folder answers false without logging.
    if (::lstat(notes_folder(data_dir).c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return true;
    log_once(data_dir, notes_folder(data_dir), info.st_mode);
    return false;
}

}  // namespace

RecordingNote new_recording_note(const fs::path& data_dir, const fs::path& wav, pid_t recorder) {
    RecordingNote note;
    note.wav = wav;
    note.recorder = recorder;
    // 0 when there is no recorder or its start time cannot be read.
    note.recorder_start = recorder > 0 ? process_start_ticks(recorder).value_or(0) : 0;
    note.noted_ms = now_ms();
    note.place = note_place(data_dir, wav);
    return note;
}

std::expected<void, std::string> write_recording_note(const fs::path& data_dir, const RecordingNote& note) {
    const fs::path folder = notes_folder(data_dir);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(os_error_text(errno));
        // EEXIST is tolerated when something appears in between; the second lstat then checks what
        // actually stands there.
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
        if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) return std::unexpected(in_the_way(folder, info.st_mode));
    const fs::path place = note_place(data_dir, note.wav);
    // A missing note is fine and a regular file there is replaced; anything else answers a
    // sentence rather than being overwritten.
    if (::lstat(place.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return std::unexpected(in_the_way(place, info.st_mode));

    // Keys are kept in this order and match the ones parse_note looks for.
    nlohmann::ordered_json text = {{"wav", note.wav.filename().string()},
                                   {"recorderPid", note.recorder},
                                   {"recorderStart", note.recorder_start},
                                   {"notedAt", note.noted_ms}};
    // The replace handler substitutes invalid UTF-8 in the file name instead of throwing.
    return replace_file(place, text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::vector<RecordingNote> read_recording_notes(const fs::path& data_dir) {
    std::vector<RecordingNote> notes;
    // The single note has no expected name, so any valid WAV it names is accepted.
    if (auto single = take_note(data_dir, data_dir / kSingleRecordingNoteName, std::nullopt)) {
        notes.push_back(std::move(*single));
    }
    if (notes_folder_usable(data_dir)) {
        std::error_code ec;
        for (fs::directory_iterator it(notes_folder(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const auto wav = noted_wav_name(name);
            // Names that do not decode to a WAV name are skipped and left in place.
            if (!wav) continue;
            if (auto note = take_note(data_dir, it->path(), *wav)) notes.push_back(std::move(*note));
        }
    }
    // The single note of the earlier build is older than any of this one's.
    std::ranges::stable_sort(notes, [](const RecordingNote& a, const RecordingNote& b) {
        // A note without notedAt has 0 and sorts first; equal times fall back to the WAV path.
        if (a.noted_ms != b.noted_ms) return a.noted_ms < b.noted_ms;
        return a.wav < b.wav;
    });
    return notes;
}

std::optional<RecordingNote> read_recording_note(const fs::path& data_dir, const fs::path& wav) {
    const std::string name = wav.filename().string();
    if (auto note = take_note(data_dir, note_place(data_dir, wav), name)) return note;
    // The single note is consulted only when the folder has no usable note; reading it may remove
    // it if invalid.
    auto single = take_note(data_dir, data_dir / kSingleRecordingNoteName, std::nullopt);
    if (single && single->wav.filename() == name) return single;
    return std::nullopt;
}

bool recording_noted(const fs::path& data_dir, const fs::path& wav) {
    struct stat info {};
    // Any lstat failure other than ENOENT, such as a permission error, also counts as noted, so a
    // note that cannot be inspected still counts.
    return ::lstat(note_place(data_dir, wav).c_str(), &info) == 0 || errno != ENOENT;
}

void remove_recording_note(const RecordingNote& note) {
    struct stat info {};
    // A link or anything else that is not a regular file at the note's place is left alone.
    if (::lstat(note.place.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    ::unlink(note.place.c_str());
}

void remove_recording_note(const fs::path& data_dir, const fs::path& wav) {
    // Going through take_note means an invalid note is removed by the read itself.
    if (auto note = read_recording_note(data_dir, wav)) remove_recording_note(*note);
}

void remove_unfinished_notes(const fs::path& data_dir) {
    // Each call clears leftovers only for final names its predicate accepts: the single note's
    // name at the root, and decodable note names in the folder.
    remove_unfinished_replacements(data_dir, [](std::string_view name) { return name == kSingleRecordingNoteName; });
    remove_unfinished_replacements(notes_folder(data_dir), [](std::string_view name) {
        return noted_wav_name(std::string(name)).has_value();
    });
}

}  // namespace pallorin

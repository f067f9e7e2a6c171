// The commands that bring audio and models in: import_audio and download_whisper_model.
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "common/os_error.hpp"
#include "common/unicode_space.hpp"
#include "core/app_log.hpp"
#include "core/file_replace.hpp"
#include "core/library.hpp"
#include "core/noted_recording.hpp"
#include "core/recording_names.hpp"
#include "core/recording_note.hpp"
#include "download/whisper_model.hpp"
#include "import/audio_import.hpp"
#include "import/builtin_decoder.hpp"
#include "platform/exit_removals.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr const char* kAudioGone = "That audio file is no longer on this PC.";
constexpr const char* kImportingLine = "Importing audio ";
constexpr const char* kNoSamplesLine = "Imported audio produced no samples. The WAV file is only a header.";
constexpr const char* kImportNotSaved = "Couldn't save the meeting: ";

// A text with a NUL byte names no file at all.
bool names_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Removes an import's file that no meeting will point to.
void discard(const std::filesystem::path& target) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
}

Answer import_audio(AppState& state, const nlohmann::json& args) {
    auto path = required_text(args, "path", "import_audio");
    if (!path) return std::unexpected(path.error());
    const std::string source(trim_unicode_white_space(*path));
    if (!names_regular_file(source)) return std::unexpected(std::string(kAudioGone));

    const auto recordings = state.data_dir / kRecordingsFolder;
    std::error_code ec;
    std::filesystem::create_directories(recordings, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));

    // The name is the time before the log line; the temporary is made only once the extension
    // passed, so a refusal leaves nothing in recordings.
    const std::string stem = recording_stem_now();
    append_log(state.data_dir, kImportingLine + source);
    if (!is_accepted_audio_name(source)) return std::unexpected(std::string(kNotAnAudioFormat));

    // The conversion writes under a temporary name that no recording has. Until a meeting names
    // the file, the program's exit removes it (after ending a converter still writing it), and a
    // start after a kill removes what is left.
    auto temporary = create_import_temporary(recordings);
    if (!temporary) return std::unexpected(temporary.error());
    auto unfinished = list_unfinished_file(*temporary);
    if (!unfinished) {
        discard(*temporary);
        return std::unexpected(unfinished.error());
    }

    auto duration = convert_audio(source, *temporary);
    if (!duration) {
        discard(*temporary);
        // A build without its decoders is the program's fault, not the file's: the log says so.
        if (duration.error().starts_with(kDecodersNotLoaded)) append_log(state.data_dir, duration.error());
        return std::unexpected(duration.error());
    }
    if (*duration == 0) append_log(state.data_dir, kNoSamplesLine);

    // The recording takes its name in the library hold that stores the meeting, so the exit
    // (which takes that lock for good) sees a listed temporary or a stored meeting, never a
    // meeting whose file it removes. The first free name is taken without replacing anything:
    // an import in the same second as another recording gets "-2".
    // Each name is noted before the file takes it: a kill between the rename and the insert
    // leaves a noted recording, stored at the next start, never an unlisted file.
    std::filesystem::path placed;
    const PlacementNote note{
        .taken = [&](const std::filesystem::path& path) { return recording_noted(state.data_dir, path); },
        .claim = [&](const std::filesystem::path& path) { return note_new_recording(state, path, -1); },
        .release = [&](const std::filesystem::path& path) { remove_recording_note(state.data_dir, path); }};
    // Its bytes are on the disk before a row names it.
    if (auto synced = sync_file(*temporary); !synced) {
        discard(*temporary);
        return std::unexpected(std::string(kImportNotSaved) + synced.error());
    }
    auto meeting = insert_placed_meeting(
        state, *duration,
        {.place = [&]() -> std::expected<std::string, std::string> {
             auto path = place_recording(*temporary, stem, note);
             if (!path) return std::unexpected(path.error());
             placed = *path;
             return placed.string();
         },
         .stored =
             [&] {
                 unfinished->release();
                 remove_recording_note(state.data_dir, placed);
             },
         .not_stored =
             [&] {
                 discard(placed);
                 remove_recording_note(state.data_dir, placed);
             }});
    if (!meeting) discard(*temporary);
    return respond_meeting(std::move(meeting));
}

Answer download_whisper_model_command(AppState& state, const nlohmann::json& args) {
    auto name = required_text(args, "name", "download_whisper_model");
    if (!name) return std::unexpected(name.error());
    auto done = download_whisper_model(state.shell, state.data_dir, *name);
    if (!done) return std::unexpected(done.error());
    return nullptr;
}

constexpr std::array kMediaCommands{
    CommandEntry{"download_whisper_model", download_whisper_model_command},
    CommandEntry{"import_audio", import_audio},
};

}  // namespace

std::span<const CommandEntry> media_commands() { return kMediaCommands; }

}  // namespace pallorin

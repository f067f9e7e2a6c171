#include "whisper/transcribe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/unicode_space.hpp"
#include "core/app_state.hpp"
#include "core/leftovers.hpp"
#include "core/private_folder.hpp"
#include "core/settings.hpp"
#include "whisper/channel_tools.hpp"
#include "whisper/segments.hpp"
#include "whisper/speakers.hpp"
#include "whisper/whisper_output.hpp"
#include "whisper/whisper_paths.hpp"

namespace pallorin {
namespace {

constexpr std::uint32_t kMinKeptLevel = 90;
constexpr std::uint16_t kMinKeptPeak = 800;
constexpr std::uint64_t kBleedFactor = 6;
constexpr std::uint32_t kDonePercent = 100;
constexpr const char* kMicStem = "mic.wav";
constexpr const char* kSystemStem = "system.wav";

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// A track is kept when it is loud enough on its own and not the faint copy of the other side.
bool keeps(std::uint32_t level, std::uint16_t peak, std::uint32_t other_level) {
    return level >= kMinKeptLevel && peak >= kMinKeptPeak &&
           kBleedFactor * std::uint64_t{level} >= std::uint64_t{other_level};
}

// Something other than a regular file stands at the path. A path where nothing stands is left
// to whisper-cli, which reports it as a failed run.
bool names_something_else(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

struct Tools {
    std::filesystem::path whisper_cli;
    std::filesystem::path model;
};

std::expected<Tools, std::string> look_up_tools(Shell& app, const std::filesystem::path& data_dir) {
    const auto folders = model_folders(data_dir);
    const Settings settings = load_settings(data_dir);
    auto model = resolve_whisper_model(folders, settings.whisper_model);
    auto cli = resolve_whisper_cli(app, data_dir);
    if (!model) return std::unexpected(model.error());
    if (!cli) return std::unexpected(cli.error());
    return Tools{std::move(*cli), std::move(*model)};
}

std::expected<WhisperResult, std::string> whole_recording(const Tools& tools, const std::filesystem::path& wav,
                                                          std::string_view language, Shell& app,
                                                          std::string_view meeting_id, std::stop_token stop) {
    return run_whisper(tools.whisper_cli, tools.model, wav, language, [](std::uint32_t p) { return p; }, app,
                       meeting_id, std::move(stop));
}

// Microphone on the left, the call on the right: each side is transcribed on its own and its
// segments are labelled with the side they came from.
std::expected<WhisperResult, std::string> two_tracks(const Tools& tools, const std::filesystem::path& wav,
                                                     std::string_view meeting_language, Shell& app,
                                                     std::string_view meeting_id, std::stop_token stop) {
    // Every call gets its own folder, so two meetings transcribed at once never share stems.
    auto stems = PrivateFolder::create(own_folder_prefix(kStemsFolderKind));
    if (!stems) return std::unexpected(stems.error());
    WhisperTrack mic{stems->path() / kMicStem, "mic", 0};
    WhisperTrack system{stems->path() / kSystemStem, "system", 0};

    auto mic_peak = extract_channel(wav, mic.path, 0);
    if (!mic_peak) return std::unexpected(mic_peak.error());
    auto system_peak = extract_channel(wav, system.path, 1);
    if (!system_peak) return std::unexpected(system_peak.error());
    mic.level = mean_level(mic.path);
    system.level = mean_level(system.path);

    const auto tracks = kept_tracks(mic, *mic_peak, system, *system_peak);
    if (tracks.empty()) {
        remove_quietly(mic.path);
        remove_quietly(system.path);
        return whole_recording(tools, wav, meeting_language, app, meeting_id, std::move(stop));
    }

    const auto count = static_cast<std::uint32_t>(tracks.size());
    std::string current_language(meeting_language);
    WhisperResult combined;
    for (std::uint32_t t = 0; t < count; ++t) {
        const WhisperTrack& track = tracks[t];
        auto run = run_whisper(
            tools.whisper_cli, tools.model, track.path, current_language,
            [t, count](std::uint32_t p) { return map_track_percent(t, count, p); }, app, meeting_id, stop);
        if (!run) return std::unexpected(run.error());

        std::vector<Segment> kept;
        for (auto& segment : run->segments) {
            segment.text = clean_segment_text(segment.text);
            if (segment.text.empty() || is_noise_text(segment.text)) continue;
            segment.speaker = track.label;
            kept.push_back(std::move(segment));
        }
        if (kept.empty()) continue;
        if (combined.language.empty()) combined.language = run->language;
        // A language found on the first track spares the second its own detection.
        if (current_language == "auto" && !run->language.empty()) current_language = run->language;
        std::move(kept.begin(), kept.end(), std::back_inserter(combined.segments));
    }

    combined.segments = drop_repeated_segments(std::move(combined.segments));
    sort_segments(combined.segments);
    combined.segments = merge_segments(std::move(combined.segments));
    remove_quietly(mic.path);
    remove_quietly(system.path);
    emit_transcribe_progress(app, meeting_id, kDonePercent);
    return combined;
}

}  // namespace

void emit_transcribe_progress(Shell& app, std::string_view meeting_id, std::uint32_t pct) {
    nlohmann::ordered_json payload;
    payload["meetingId"] = meeting_id;
    payload["pct"] = pct;
    app.emit(kTranscribeProgressEvent, payload);
}

std::vector<WhisperTrack> kept_tracks(const WhisperTrack& mic, std::uint16_t mic_peak, const WhisperTrack& system,
                                      std::uint16_t system_peak) {
    std::vector<WhisperTrack> tracks;
    if (keeps(mic.level, mic_peak, system.level)) tracks.push_back(mic);
    if (keeps(system.level, system_peak, mic.level)) tracks.push_back(system);
    // The louder side first; equal levels keep the microphone first.
    if (tracks.size() == 2 && mic.level < system.level) std::swap(tracks[0], tracks[1]);
    return tracks;
}

std::uint32_t map_track_percent(std::uint32_t track, std::uint32_t tracks, std::uint32_t percent) {
    const std::uint32_t share = 100 / tracks;
    return track * 100 / tracks + share * percent / 100;
}

std::expected<Meeting, std::string> transcribe_file(Shell& app, AppState& state, std::string_view meeting_id,
                                                    FifoSlots::Ticket whisper_turn, std::stop_token stop) {
    // The deletion stops the job in the same hold of the library lock that takes the row, so a
    // look at the stop inside a hold tells whether the meeting is still there to store into.
    auto stopped = [] { return std::unexpected(std::string(kWorkStopped)); };
    Meeting meeting;
    {
        auto library = state.db.lock();
        if (!library) return std::unexpected(library.error());
        if (stop.stop_requested()) return stopped();
        auto read = read_meeting(**library, meeting_id);
        if (!read) return std::unexpected(read.error());
        if (auto stored = set_meeting_status(**library, meeting_id, kStatusTranscribing, ""); !stored) {
            return std::unexpected(stored.error());
        }
        meeting = std::move(*read);
    }

    auto fail_step = [&](std::string text) -> std::expected<Meeting, std::string> {
        auto library = state.db.lock();
        if (!library) return std::unexpected(library.error());
        // A run ended by the stop fails too, but there is no meeting left to fail.
        if (stop.stop_requested()) return stopped();
        if (auto stored = set_meeting_status(**library, meeting_id, kStatusError, text); !stored) {
            return std::unexpected(stored.error());
        }
        return std::unexpected(std::move(text));
    };

    auto tools = look_up_tools(app, state.data_dir);
    if (!tools) return fail_step(tools.error());

    const std::filesystem::path wav(meeting.wav_path);
    auto shape = open_recording(wav);
    // whisper-cli would wait on a FIFO for ever; a folder or a device is no recording either.
    if (!shape && names_something_else(wav)) return fail_step(shape.error());
    auto result = [&]() -> std::expected<WhisperResult, std::string> {
        // Until its turn comes the meeting reads "transcribing" with no progress. One turn covers
        // both tracks of a recording, so a job that has begun is never sent back behind later
        // ones, and a waiting job has no copies of its channels on disk yet.
        const auto turn = state.whisper_turns.wait(std::move(whisper_turn), stop);
        if (!turn) return stopped();
        return shape && shape->channels > 1 ? two_tracks(*tools, wav, meeting.language, app, meeting_id, stop)
                                            : whole_recording(*tools, wav, meeting.language, app, meeting_id, stop);
    }();
    if (!result) return fail_step(result.error());

    const std::string language = stored_language(meeting.language, result->language);
    separate_speakers(app, state, meeting_id, wav, result->segments, stop);
    std::vector<Segment> segments = merge_segments(std::move(result->segments));
    const std::string transcript = labelled_transcript(segments);

    Meeting stored;
    {
        auto library = state.db.lock();
        if (!library) return std::unexpected(library.error());
        if (stop.stop_requested()) return stopped();
        if (auto saved = update_meeting_language(**library, meeting_id, language); !saved) {
            return std::unexpected(saved.error());
        }
        if (auto saved = save_meeting_results(**library, meeting_id, transcript, segments, "", kStatusTranscribed);
            !saved) {
            return std::unexpected(saved.error());
        }
        auto read = read_meeting(**library, meeting_id);
        if (!read) return std::unexpected(read.error());
        stored = std::move(*read);
        (void)write_transcript_file(state.data_dir, stored);
    }
    emit_transcribe_progress(app, meeting_id, kDonePercent);
    return stored;
}

}  // namespace pallorin

#pragma once
// Turning one meeting's recording into a timed transcript with whisper-cli: one run on the
// whole recording, or one run per kept track of a two-channel recording.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/library.hpp"
#include "core/shell.hpp"
#include "platform/fifo_slots.hpp"

namespace pallorin {

struct AppState;

inline constexpr std::string_view kTranscribeProgressEvent = "transcribe-progress";
// What a step answers once its job was stopped: never stored, shown or logged, since only the
// deletion of the meeting stops a job.
inline constexpr std::string_view kWorkStopped = "The meeting's processing was stopped.";

// One audio track of a two-channel recording.
struct WhisperTrack {
    std::filesystem::path path;  // a mono 16-bit WAV copied out of the recording
    std::string label;           // "mic" or "system"; the speaker of the track's segments
    std::uint32_t level = 0;     // mean absolute level
};

struct WhisperResult {
    std::vector<Segment> segments;
    std::string language;  // lower case; empty when none was usable
};

// Turns a percentage printed by whisper-cli into the one sent to the window.
using ProgressMapping = std::function<std::uint32_t(std::uint32_t)>;

// Sends one `transcribe-progress` {meetingId, pct}.
void emit_transcribe_progress(Shell& app, std::string_view meeting_id, std::uint32_t pct);

// One whisper-cli run over one WAV file. A stop requested on `stop` kills the run's whole
// process group; the run then fails.
std::expected<WhisperResult, std::string> run_whisper(const std::filesystem::path& whisper_cli,
                                                      const std::filesystem::path& model,
                                                      const std::filesystem::path& wav, std::string_view language,
                                                      const ProgressMapping& mapping, Shell& app,
                                                      std::string_view meeting_id, std::stop_token stop = {});

// Which tracks of a two-channel recording carry speech, louder first.
std::vector<WhisperTrack> kept_tracks(const WhisperTrack& mic, std::uint16_t mic_peak, const WhisperTrack& system,
                                      std::uint16_t system_peak);

// Track t of n maps whisper-cli's 0..100 onto its share of the whole.
std::uint32_t map_track_percent(std::uint32_t track, std::uint32_t tracks, std::uint32_t percent);

// Transcribes, separates speakers and stores the result with the status "transcribed"; a
// failure of the tools, a folder, a channel copy or a run is stored as "error". whisper-cli runs
// at the turn of `whisper_turn`, a place drawn from the state's whisper_turns when the work was
// started; without one the call takes its place in line when it gets there. Once `stop` is
// requested (the meeting was deleted) the call gives up its place or ends its program, starts
// nothing more, stores nothing and answers kWorkStopped.
std::expected<Meeting, std::string> transcribe_file(Shell& app, AppState& state, std::string_view meeting_id,
                                                    FifoSlots::Ticket whisper_turn = {}, std::stop_token stop = {});

}  // namespace pallorin

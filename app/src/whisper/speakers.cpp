// Speaker separation: running the speaker program over a recording (or its call side) and
// writing the labels it finds onto the transcript's segments.
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stop_token>
#include <system_error>

#include "common/utf8.hpp"
#include "core/app_log.hpp"
#include "core/app_state.hpp"
#include "core/folders.hpp"
#include "core/leftovers.hpp"
#include "core/private_folder.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "whisper/capped_run.hpp"
#include "whisper/channel_tools.hpp"
#include "whisper/speakers.hpp"
#include "whisper/whisper_paths.hpp"

namespace pallorin {
namespace {

constexpr const char* kDiarizeBinVar = "PALLORIN_DIARIZE_BIN";
constexpr const char* kDiarizeProgressEvent = "diarize-progress";
constexpr const char* kMicSpeaker = "mic";
constexpr const char* kSystemSpeaker = "system";
constexpr std::size_t kCallSideChannel = 1;
// A turn line is some 30 bytes and a three-hour meeting has a few thousand of them, beside the
// program's own log lines: a few MB at most.
constexpr std::size_t kMaxSpeakerOutput = std::size_t{16} << 20;

constexpr const char* kNotDownloaded = "Speaker tools are not downloaded yet.";
constexpr const char* kCouldNotStart = "Couldn't start speaker separation: ";
constexpr const char* kNobodyLabelled = "Speaker separation ran but did not label anyone.";

constexpr const char* kDownloadingLine = "Downloading speaker tools on this PC.";
constexpr const char* kDownloadFailedLine = "Speaker tools could not download; keeping the unlabeled transcript. ";
constexpr const char* kFailedLine = "Speaker separation failed; keeping the unlabeled transcript. ";
constexpr const char* kAppliedLine = "Speaker labels applied on this PC.";

void emit_diarize_progress(Shell& app, std::string_view meeting_id, bool done) {
    nlohmann::ordered_json payload;
    payload["meetingId"] = meeting_id;
    payload["done"] = done;
    app.emit(kDiarizeProgressEvent, payload);
}

// The program's environment with its own folder first in PATH and as the library path.
std::vector<std::string> diarization_environment(const std::filesystem::path& program) {
    std::vector<std::string> env = env_snapshot();
    if (!program.has_parent_path()) return env;
    const std::string folder = program.parent_path().string();
    std::string path = folder;
    if (auto current = env_get("PATH"); current && is_valid_utf8(*current)) path += ":" + *current;
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with("PATH=") || entry.starts_with("LD_LIBRARY_PATH=") ||
               entry.starts_with("DYLD_LIBRARY_PATH=");
    });
    env.push_back("PATH=" + path);
    env.push_back("LD_LIBRARY_PATH=" + folder);
    env.push_back("DYLD_LIBRARY_PATH=" + folder);
    return env;
}

bool any_speaker(const std::vector<Segment>& segments, std::string_view speaker) {
    return std::ranges::any_of(segments, [&](const Segment& s) { return s.speaker == speaker; });
}

// Every segment whose speaker is `from` takes the label of the turn it overlaps most.
void relabel(std::vector<Segment>& segments, const std::vector<SpeakerTurn>& turns, std::string_view from) {
    for (auto& segment : segments) {
        if (segment.speaker != from) continue;
        if (auto label = best_overlap_label(segment, turns)) segment.speaker = std::move(*label);
    }
}

// The call side (the right channel) of a two-channel recording, separated on its own.
std::expected<void, std::string> separate_call_side(const std::filesystem::path& data_dir,
                                                    std::string_view meeting_id,
                                                    const std::filesystem::path& recording,
                                                    std::vector<Segment>& segments, std::stop_token stop) {
    // A folder of its own keeps concurrent separations (and anyone else in /tmp) apart.
    // It carries this program's id, so a start after a kill knows it for a dead program's.
    auto folder = PrivateFolder::create(own_folder_prefix(kCallFolderKind));
    if (!folder) return std::unexpected(folder.error());
    const auto call_side =
        folder->path() / (own_folder_prefix(kCallFolderKind) +
                          std::filesystem::path(std::string(meeting_id)).filename().string() + ".wav");

    if (auto extracted = extract_channel(recording, call_side, kCallSideChannel); !extracted) {
        return std::unexpected(extracted.error());
    }
    auto turns = run_diarization(data_dir, call_side, std::move(stop));
    if (!turns) return std::unexpected(turns.error());

    std::set<std::string_view> labels;
    for (const auto& turn : *turns) labels.insert(turn.label);
    // One voice on the call is still just "system".
    if (labels.size() >= 2) relabel(segments, *turns, kSystemSpeaker);
    return {};
}

std::expected<void, std::string> separate_whole_recording(const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& recording,
                                                          std::vector<Segment>& segments, std::stop_token stop) {
    auto turns = run_diarization(data_dir, recording, std::move(stop));
    if (!turns) return std::unexpected(turns.error());
    relabel(segments, *turns, "");
    return {};
}

}  // namespace

std::filesystem::path speaker_install_folder(const std::filesystem::path& data_dir) {
    return data_dir / "bin" / "diarize";
}

std::filesystem::path segmentation_model_path(const std::filesystem::path& data_dir) {
    return data_dir / kModelsFolder / "diarization" / "segmentation.onnx";
}

std::filesystem::path embedding_model_path(const std::filesystem::path& data_dir) {
    return data_dir / kModelsFolder / "diarization" / "embedding.onnx";
}

std::expected<std::filesystem::path, std::string> speaker_program_path(const std::filesystem::path& data_dir) {
    if (auto named = env_get(kDiarizeBinVar); named && is_valid_utf8(*named) && is_regular_file_followed(*named)) {
        return std::filesystem::path(*named);
    }
    if (auto installed = speaker_install_folder(data_dir) / kSpeakerProgramName; is_regular_file_followed(installed)) {
        return installed;
    }
    return std::unexpected(std::string(kNotDownloaded));
}

bool speaker_tools_ready(const std::filesystem::path& data_dir) {
    return speaker_program_path(data_dir).has_value() && is_regular_file_followed(segmentation_model_path(data_dir)) &&
           is_regular_file_followed(embedding_model_path(data_dir));
}

std::expected<std::vector<SpeakerTurn>, std::string> run_diarization(const std::filesystem::path& data_dir,
                                                                     const std::filesystem::path& wav,
                                                                     std::stop_token stop) {
    auto program = speaker_program_path(data_dir);
    if (!program) return std::unexpected(program.error());

    SpawnOptions options;
    options.argv = {program->string(),
                    "--clustering.num-clusters=-1",
                    "--clustering.cluster-threshold=0.5",
                    "--segmentation.num-threads=2",
                    "--embedding.num-threads=2",
                    "--segmentation.pyannote-model",
                    segmentation_model_path(data_dir).string(),
                    "--embedding.model",
                    embedding_model_path(data_dir).string(),
                    wav.string()};
    options.env = diarization_environment(*program);
    options.cwd = speaker_install_folder(data_dir);
    // A program named by PALLORIN_DIARIZE_BIN may run before anything was installed.
    (void)create_folder_all(*options.cwd);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.ends_with_program = true;

    auto ran = run_with_output_cap(options, kMaxSpeakerOutput, std::move(stop));
    if (!ran) return std::unexpected(kCouldNotStart + ran.error());
    // Past the bound the output is no list of turns that anyone could use.
    if (!*ran) return std::unexpected(std::string(kNobodyLabelled));
    const RunOutput& run = **ran;

    auto turns = parse_speaker_turns(utf8_lossy(run.out) + "\n" + utf8_lossy(run.err));
    // Turns that were printed count even when the program then failed.
    if (turns.empty() && !run.exited_ok()) return std::unexpected(std::string(kNobodyLabelled));
    return turns;
}

void separate_speakers(Shell& app, AppState& state, std::string_view meeting_id,
                       const std::filesystem::path& recording, std::vector<Segment>& segments,
                       std::stop_token stop) {
    const auto& data_dir = state.data_dir;
    if (stop.stop_requested()) return;
    if (!speaker_tools_ready(data_dir)) {
        append_log(data_dir, kDownloadingLine);
        if (auto installed = ensure_speaker_tools(app, data_dir); !installed) {
            append_log(data_dir, kDownloadFailedLine + installed.error());
            return;
        }
    }
    emit_diarize_progress(app, meeting_id, false);

    // The labels are worked out on a copy, so a failure never leaves some segments relabelled.
    std::vector<Segment> labelled = segments;
    std::expected<void, std::string> result;
    const bool call_side = any_speaker(labelled, kSystemSpeaker);
    if (labelled.empty() || (!call_side && any_speaker(labelled, kMicSpeaker))) {
        result = {};
    } else if (const auto turn = state.speaker_turns.wait(state.speaker_turns.draw(), stop)) {
        result = call_side ? separate_call_side(data_dir, meeting_id, recording, labelled, stop)
                           : separate_whole_recording(data_dir, recording, labelled, stop);
    }

    // A stopped job's meeting is gone: its labels are of no use, its run no failure, and the
    // window has nothing left to show them on.
    if (stop.stop_requested()) return;
    if (result) {
        segments = std::move(labelled);
        append_log(data_dir, kAppliedLine);
    } else {
        append_log(data_dir, kFailedLine + result.error());
    }
    emit_diarize_progress(app, meeting_id, true);
}

}  // namespace pallorin

#pragma once
// Speaker separation with the downloaded speaker program, and installing that program and its
// two models into the data folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/library.hpp"
#include "core/shell.hpp"

namespace pallorin {

struct AppState;

// One turn of the speaker program's output.
struct SpeakerTurn {
    std::string label;  // "1" for speaker_0, "2" for speaker_1, …; any other label as printed
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;  // always after start_ms

    bool operator==(const SpeakerTurn&) const = default;
};

// Labels the segments in place with the speakers the program tells apart. Optional work: it
// never fails, it logs why the transcript stays unlabelled. Once `stop` is requested it starts
// nothing more (no download, no program), ends the program it runs, and leaves the segments and
// the log as they were.
void separate_speakers(Shell& app, AppState& state, std::string_view meeting_id,
                       const std::filesystem::path& recording, std::vector<Segment>& segments,
                       std::stop_token stop = {});

// One run of the speaker program; a stop requested on `stop` kills its whole process group.
std::expected<std::vector<SpeakerTurn>, std::string> run_diarization(const std::filesystem::path& data_dir,
                                                                     const std::filesystem::path& wav,
                                                                     std::stop_token stop = {});

inline constexpr const char* kSpeakerProgramName = "sherpa-onnx-offline-speaker-diarization";

// bin/diarize: the program with its libraries, flat, and its working folder.
std::filesystem::path speaker_install_folder(const std::filesystem::path& data_dir);
std::expected<std::filesystem::path, std::string> speaker_program_path(const std::filesystem::path& data_dir);
std::filesystem::path segmentation_model_path(const std::filesystem::path& data_dir);
std::filesystem::path embedding_model_path(const std::filesystem::path& data_dir);
bool speaker_tools_ready(const std::filesystem::path& data_dir);

// The turns in the program's output, in order; lines that are not turns are passed over.
std::vector<SpeakerTurn> parse_speaker_turns(std::string_view output);

// The label of the turn that overlaps the segment most (the earlier one on equal overlaps);
// nothing when no turn overlaps it at all.
std::optional<std::string> best_overlap_label(const Segment& segment, const std::vector<SpeakerTurn>& turns);

// Downloads and installs whatever of the program and its models is missing. One install runs at
// a time in this process; a caller that waited finds the work done.
std::expected<void, std::string> ensure_speaker_tools(Shell& app, const std::filesystem::path& data_dir);

// Fetches, checks and installs the speaker program unless one is already found.
std::expected<void, std::string> install_speaker_program(Shell& app, const std::filesystem::path& data_dir);

// Sends `model-download` {name "speakers", pct, done}.
void emit_speaker_download(Shell& app, std::uint32_t pct, bool done);

// A program archive from a release listing: its asset name and where to fetch it.
struct SpeakerAsset {
    std::string name;
    std::string url;

    bool operator==(const SpeakerAsset&) const = default;
};

// The first asset of the listing's releases whose name is an accepted build and whose address
// is text; nothing when there is none.
std::optional<SpeakerAsset> choose_listed_asset(const nlohmann::json& listing);

// Unpacks the archive into the folder with tar, then removes every symbolic link in it whose
// target lies outside the folder, so nothing later searched or copied leaves it.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder);

// Copies the program's folder, and a "lib" folder beside it, flat into the install folder.
std::expected<void, std::string> copy_speaker_program(const std::filesystem::path& program,
                                                      const std::filesystem::path& install_folder);

// Copies every regular file (links followed) of the source folder into the destination,
// keeping permission bits; subfolders are not entered.
std::expected<void, std::string> copy_folder_files(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

// The first regular file named `name` (ASCII case ignored) in `folder`, a folder's files before
// its subfolders, `depth` levels deep counting the folder itself.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name,
                                               unsigned depth);

}  // namespace pallorin

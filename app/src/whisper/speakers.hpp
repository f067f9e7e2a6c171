#pragma once
// Speaker separation with the downloaded speaker program, and installing that program and its
// two models into the data folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// never fails, it logs why the transcript stays unlabelled.
void separate_speakers(Shell& app, AppState& state, std::string_view meeting_id,
                       const std::filesystem::path& recording, std::vector<Segment>& segments);

std::expected<std::vector<SpeakerTurn>, std::string> run_diarization(const std::filesystem::path& data_dir,
                                                                     const std::filesystem::path& wav);

std::expected<std::filesystem::path, std::string> speaker_program_path(const std::filesystem::path& data_dir);
std::filesystem::path segmentation_model_path(const std::filesystem::path& data_dir);
std::filesystem::path embedding_model_path(const std::filesystem::path& data_dir);
bool speaker_tools_ready(const std::filesystem::path& data_dir);

// Downloads and installs whatever of the program and its models is missing.
std::expected<void, std::string> ensure_speaker_tools(Shell& app, const std::filesystem::path& data_dir);

// The first regular file named `name` (ASCII case ignored) in `folder`, a folder's files before
// its subfolders, `depth` levels deep counting the folder itself.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name,
                                               unsigned depth);

}  // namespace pallorin

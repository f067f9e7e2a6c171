#pragma once
// Where transcription finds its tools: the Whisper model folders, the model file for the chosen
// size, and the whisper-cli program.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"

namespace pallorin {

inline constexpr const char* kNoWhisperModel = "Download a Whisper model in Settings before transcribing.";
inline constexpr const char* kNoWhisperCli =
    "Whisper is not installed yet. Stay on the preparation screen until the download finishes.";

// PALLORIN_MODELS_DIR first (as it stands, even when empty), then the data folder's `models`.
std::vector<std::filesystem::path> model_folders(const std::filesystem::path& data_dir);

// The setting's own size in any folder before the other size in any folder.
std::expected<std::filesystem::path, std::string> resolve_whisper_model(const std::vector<std::filesystem::path>& folders,
                                                                        std::string_view whisper_model);

// PALLORIN_WHISPER_BIN, then the data folder's bin/whisper-cli, then whisper-cli beside the
// running program: the first that names a regular file.
std::expected<std::filesystem::path, std::string> resolve_whisper_cli(Shell& app, const std::filesystem::path& data_dir);

// True when "ggml-<size>.bin" is a regular file (links followed) in any of the folders.
bool model_file_present(const std::vector<std::filesystem::path>& folders, std::string_view size);

// A regular file once symbolic links are followed.
bool is_regular_file_followed(const std::filesystem::path& path);

}  // namespace pallorin

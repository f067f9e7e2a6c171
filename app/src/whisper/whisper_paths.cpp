/*
 * Finds on disk what transcription needs: model_folders builds an ordered search list from
 * PALLORIN_MODELS_DIR and the data folder, resolve_whisper_model and model_file_present look for
 * "ggml-<size>.bin" in those folders, and resolve_whisper_cli tries the environment variable, the
 * data folder's bin and the program's own folder in turn. Every probe goes through
 * is_regular_file_followed, so a link counts when it leads to a regular file, while a folder or a
 * dangling link is passed over.
 */
#include "whisper/whisper_paths.hpp"

#include <sys/stat.h>

#include <array>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr const char* kModelsDirVar = "PALLORIN_MODELS_DIR";
constexpr const char* kWhisperBinVar = "PALLORIN_WHISPER_BIN";
constexpr const char* kWhisperCliName = "whisper-cli";

// "small" gives "ggml-small.bin".
std::filesystem::path model_file_name(std::string_view size) { return "ggml-" + std::string(size) + ".bin"; }

}  // namespace

bool is_regular_file_followed(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows links; any failure, such as a missing name or no permission, counts as no file.
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::filesystem::path> model_folders(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> folders;
    // A value that is not valid UTF-8 is skipped, and only the data folder is searched.
    if (auto value = env_get(kModelsDirVar); value && is_valid_utf8(*value)) folders.emplace_back(*value);
    folders.push_back(data_dir / kModelsFolder);
    return folders;
}

std::expected<std::filesystem::path, std::string> resolve_whisper_model(const std::vector<std::filesystem::path>& folders,
                                                                        std::string_view whisper_model) {
    // Any setting but "base", an unknown one included, looks for small first.
    const std::array<std::string_view, 2> sizes =
        whisper_model == "base" ? std::array<std::string_view, 2>{"base", "small"}
                                : std::array<std::string_view, 2>{"small", "base"};
    // Size outside, folder inside: with "base", base in the data folder is found before small in
    // the PALLORIN_MODELS_DIR folder.
    for (auto size : sizes) {
        for (const auto& folder : folders) {
            auto candidate = folder / model_file_name(size);
            if (is_regular_file_followed(candidate)) return candidate;
        }
    }
    return std::unexpected(std::string(kNoWhisperModel));
}

std::expected<std::filesystem::path, std::string> resolve_whisper_cli(Shell& app, const std::filesystem::path& data_dir) {
    if (auto value = env_get(kWhisperBinVar); value && is_valid_utf8(*value)) {
        // A value naming no regular file falls through to the next place instead of failing.
        if (is_regular_file_followed(*value)) return std::filesystem::path(*value);
    }
    if (auto installed = data_dir / "bin" / kWhisperCliName; is_regular_file_followed(installed)) return installed;
    // When the program's folder is unknown, this place is skipped.
    if (auto dir = app.executable_dir()) {
        if (auto beside = *dir / kWhisperCliName; is_regular_file_followed(beside)) return beside;
    }
    return std::unexpected(std::string(kNoWhisperCli));
}

bool model_file_present(const std::vector<std::filesystem::path>& folders, std::string_view size) {
    for (const auto& folder : folders) {
        if (is_regular_file_followed(folder / model_file_name(size))) return true;
    }
    return false;
}

}  // namespace pallorin

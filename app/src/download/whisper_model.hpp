#pragma once
// The Settings download of one ggml Whisper model ("small" or "base") into the data folder's
// `models`, with a `model-download` event after every piece.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/shell.hpp"

namespace pallorin {

// The model hub's address of a model file: PALLORIN_MODEL_HUB_URL (scheme, host and the hub's
// owner) when set, else the public hub, then "/whisper.cpp/resolve/main/" and the file name.
std::string whisper_model_url(std::string_view file_name);

// Downloads ggml-<name>.bin into <data_dir>/models through "<stem>.part", renamed when complete.
std::expected<void, std::string> download_whisper_model(Shell& app, const std::filesystem::path& data_dir,
                                                        std::string_view name);

}  // namespace pallorin

#pragma once
// Creating folders the way the rest of the program reports it: a folder that exists is no error,
// anything else in the way is ("File exists"), and the error is the system's text.

#include <expected>
#include <filesystem>
#include <string>

namespace pallorin {

// The data folder's entries, named once.
inline constexpr const char* kRecordingsFolder = "recordings";
inline constexpr const char* kTranscriptsFolder = "transcripts";
inline constexpr const char* kModelsFolder = "models";
inline constexpr const char* kLogsFolder = "logs";
inline constexpr const char* kSettingsFileName = "settings.json";

// Creates the folder and any missing parents, each with mode 0777 before the file-creation mask.
std::expected<void, std::string> create_folder_all(const std::filesystem::path& folder);

}  // namespace pallorin

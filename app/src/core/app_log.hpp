#pragma once
// The desktop program's one log writer: logs/pallorin.log in the data folder.

#include <filesystem>
#include <string_view>

namespace pallorin {

// Appends "<local time> <message>\n". Creates the folder and the file when missing; every
// failure is silent, the caller goes on as if the line had been written.
void append_log(const std::filesystem::path& data_dir, std::string_view message);

}  // namespace pallorin

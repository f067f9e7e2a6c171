#pragma once
// Names of recordings and imports: the local time to the second, made unique with -2, -3, …
// before ".wav" when that second's name is taken.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pallorin {

// The current local time as "%Y-%m-%d-%H%M%S".
std::string recording_stem_now();

// The first of stem.wav, stem-2.wav, … that does not exist in the folder. The recorder itself
// creates the file exclusively, so a name taken in between fails there rather than overwriting.
std::filesystem::path free_recording_path(const std::filesystem::path& folder, std::string_view stem);

// Creates the first free name of that series exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) as an empty
// file and answers its path. The error is the system's text.
std::expected<std::filesystem::path, std::string> reserve_recording_path(const std::filesystem::path& folder,
                                                                         std::string_view stem);

}  // namespace pallorin

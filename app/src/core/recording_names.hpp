#pragma once
// Names of recordings and imports: the local time to the second, made unique with -2, -3, …
// before ".wav" when that second's name is taken. An import converts under a temporary name of
// its own first and takes its recording's name only when its meeting is stored.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pallorin {

// The current local time as "%Y-%m-%d-%H%M%S".
std::string recording_stem_now();

// The first of stem.wav, stem-2.wav, … that does not exist in the folder. The recorder itself
// creates the file exclusively, so a name taken in between fails there rather than overwriting.
// A name `taken` accepts is passed over as well.
std::filesystem::path free_recording_path(const std::filesystem::path& folder, std::string_view stem,
                                          const std::function<bool(const std::filesystem::path&)>& taken = {});

// Creates an empty file ".import-<pid>-<n>.wav" in the folder exclusively (O_EXCL|O_NOFOLLOW) and
// answers its path. No recording is ever named so, and the ".wav" end lets a converter choose its
// output format by the name. The error is the system's text.
std::expected<std::filesystem::path, std::string> create_import_temporary(const std::filesystem::path& folder);

// Whether a file name is one create_import_temporary makes.
bool is_import_temporary_name(std::string_view name);

// Renames `file` to the first free of stem.wav, stem-2.wav, … in its own folder and answers the
// new path. A file that exists under one of those names is never replaced, even when it appears
// in between. The error is the system's text; `file` then stays where it was.
// `note` keeps each name known while the file takes it: a name it calls taken is passed over,
// `claim` runs before a name is tried (its error stops the placing) and `release` when that name
// was not taken after all.
struct PlacementNote {
    std::function<bool(const std::filesystem::path&)> taken = {};
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> claim = {};
    std::function<void(const std::filesystem::path&)> release = {};
};
std::expected<std::filesystem::path, std::string> place_recording(const std::filesystem::path& file,
                                                                  std::string_view stem,
                                                                  const PlacementNote& note = {});

// Removes the import temporaries in the folder: regular files of that name only, never what a
// link points to. For the start, when no other program can be importing into the folder.
void remove_import_temporaries(const std::filesystem::path& folder);

}  // namespace pallorin

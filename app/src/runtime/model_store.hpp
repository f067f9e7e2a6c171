#pragma once
// Model stores: the folders an Ollama server keeps its models in. A store's installed models
// are named by the files under its `manifests` folder (manifests/<host>/<namespace>/<name>/<tag>).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallorin {

// The program's own store, `ollama/models` in the data folder; also the fallback store.
std::filesystem::path own_model_store(const std::filesystem::path& data_dir);

// The models a store holds, as "name:tag", in the order of the walk. Folders that cannot be
// listed are skipped; a folder reached twice (through a symbolic link) is walked once.
std::vector<std::string> scan_manifests(const std::filesystem::path& store);

// "name:tag" for a manifest file's folder names below `manifests` (a first level holding a dot
// is the registry's host; "library" is the default namespace); nothing when no name is left.
// Names that are not UTF-8 are passed over.
std::optional<std::string> manifest_model_name(const std::vector<std::string>& components);

// The installed name is the wanted one, or the wanted one followed by ":" or "-" and more.
bool model_name_matches(std::string_view installed, std::string_view wanted);

// Embedding and vision models cannot write notes.
bool usable_for_notes(std::string_view name);

// A store worth looking at: it has a `manifests` folder, or it is the program's own store.
bool keep_model_store(const std::filesystem::path& data_dir, const std::filesystem::path& store);

// The store a started server should use: the first that holds the wanted model, else the first
// that holds any model usable for notes, else the program's own store.
std::filesystem::path choose_model_store(const std::filesystem::path& data_dir, std::string_view wanted);

}  // namespace pallorin

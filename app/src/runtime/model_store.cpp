/*
 * Finds Ollama model stores on this computer and reads which models they hold from the layout of
 * their manifests folders. scan_manifests walks a store's manifests tree depth first and turns
 * each non-folder entry's path components into a name through manifest_model_name.
 * choose_model_store gathers the candidate stores and keeps those with a manifests folder, plus
 * the program's own. It returns the first one holding the wanted model, else the first holding any
 * model fit for notes, else the program's own store.
 */
#include "runtime/model_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"
#include "runtime/environment_folders.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr const char* kOllamaFolder = "ollama";
constexpr const char* kManifestsFolder = "manifests";
constexpr const char* kLibraryNamespace = "library";
constexpr const char* kUserProfileVar = "USERPROFILE";
constexpr const char* kAppDataVar = "APPDATA";
// A model whose name contains any of these words, in any letter case, is not taken as a notes
// model.
constexpr std::array<std::string_view, 5> kNotForNotes{"embed", "moondream", "llava", "clip", "vision"};

using FolderId = std::pair<dev_t, ino_t>;

// A folder to walk and its path below `manifests`, one raw name per level.
struct PendingFolder {
    std::filesystem::path path;
    std::vector<std::string> components;
};

// stat follows links, so a link to a folder yields its target's device and inode, and the same
// folder reached by two paths gives one id.
std::optional<FolderId> folder_id(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderId{info.st_dev, info.st_ino};
}

// Lowers only ASCII letters; every other byte passes through unchanged and no locale is consulted.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Every store a server on this computer may already use, the program's own first.
std::vector<std::filesystem::path> candidate_stores(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> stores{own_model_store(data_dir)};
    if (auto profile = folder_from_env(kUserProfileVar)) stores.push_back(*profile / ".ollama" / kModelsFolder);
    // Each entry of the APPDATA folder is tried as a place that may hold an ollama/models store.
    for (const auto& entry : entries_of_env_folder(kAppDataVar)) stores.push_back(entry / kOllamaFolder / kModelsFolder);
    return stores;
}

template <class Accept>
bool store_holds(const std::filesystem::path& store, Accept accept) {
    return std::ranges::any_of(scan_manifests(store), accept);
}

}  // namespace

std::optional<std::string> manifest_model_name(const std::vector<std::string>& raw) {
    std::vector<std::string_view> parts;
    for (const auto& component : raw) {
        // Components that are not valid UTF-8 are dropped, and the parts after them move up a
        // level.
        if (is_valid_utf8(component)) parts.push_back(component);
    }
    // The first level is the registry's host name when it holds a dot.
    if (!parts.empty() && parts.front().find('.') != std::string_view::npos) parts.erase(parts.begin());
    // At least a name and a tag are needed; a lone file directly under manifests names no model.
    if (parts.size() < 2) return std::nullopt;
    const std::string_view tag = parts.back();
    parts.pop_back();
    if (parts.front() == kLibraryNamespace) parts.erase(parts.begin());
    std::string name;
    for (auto part : parts) {
        if (!name.empty()) name += '/';
        name += part;
    }
    // {"library", "latest"} leaves no name once "library" is removed, so it answers nothing.
    if (name.empty()) return std::nullopt;
    return name + ":" + std::string(tag);
}

std::filesystem::path own_model_store(const std::filesystem::path& data_dir) {
    return data_dir / kOllamaFolder / kModelsFolder;
}

std::vector<std::string> scan_manifests(const std::filesystem::path& store) {
    std::vector<std::string> models;
    std::set<FolderId> walked;
    std::vector<PendingFolder> stack{{store / kManifestsFolder, {}}};
    while (!stack.empty()) {
        PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        // A link back up the tree would otherwise be walked again and again.
        auto id = folder_id(folder.path);
        // A missing manifests folder, a non-folder or a folder already seen is skipped. A store
        // without manifests therefore yields an empty list.
        if (!id || !walked.insert(*id).second) continue;

        std::error_code ec;
        std::filesystem::directory_iterator entries(folder.path, ec);
        for (auto it = entries; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const auto path = it->path();
            auto components = folder.components;
            components.push_back(path.filename().string());
            std::error_code status_ec;
            // status follows links. An entry whose status cannot be read is not a folder here, so
            // it is treated as a manifest file.
            if (std::filesystem::is_directory(std::filesystem::status(path, status_ec))) {
                stack.push_back({path, std::move(components)});
                continue;
            }
            if (auto model = manifest_model_name(components)) models.push_back(std::move(*model));
        }
    }
    return models;
}

// "llama3" matches "llama3", "llama3:8b" and "llama3-instruct:q4", but not "llama30:1b" or
// "llama3.1:8b".
bool model_name_matches(std::string_view installed, std::string_view wanted) {
    if (!installed.starts_with(wanted)) return false;
    if (installed.size() == wanted.size()) return true;
    const char next = installed[wanted.size()];
    return next == ':' || next == '-';
}

bool usable_for_notes(std::string_view name) {
    std::string lower(name);
    // Lowered first so the check ignores case: "LLaVA:7b" is refused.
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    return std::ranges::none_of(kNotForNotes, [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool keep_model_store(const std::filesystem::path& data_dir, const std::filesystem::path& store) {
    std::error_code ec;
    // The program's own store is kept even before it has a manifests folder, so it is always a
    // choice.
    return std::filesystem::is_directory(store / kManifestsFolder, ec) || store == own_model_store(data_dir);
}

std::filesystem::path choose_model_store(const std::filesystem::path& data_dir, std::string_view wanted) {
    std::vector<std::filesystem::path> stores;
    for (auto& store : candidate_stores(data_dir)) {
        if (keep_model_store(data_dir, store)) stores.push_back(std::move(store));
    }
    // unique removes only adjacent repeats, so sorting first drops a store listed twice. The
    // passes below then go in path order, not candidate order.
    std::ranges::stable_sort(stores);
    stores.erase(std::unique(stores.begin(), stores.end()), stores.end());

    // A store that already holds the wanted model comes first, so the server can find that model
    // there.
    for (const auto& store : stores) {
        if (store_holds(store, [&](const std::string& name) { return model_name_matches(name, wanted); })) return store;
    }
    for (const auto& store : stores) {
        // Next comes any store with some model fit for notes.
        if (store_holds(store, usable_for_notes)) return store;
    }
    // Reached when no store holds a matching or notes-usable model.
    return own_model_store(data_dir);
}

}  // namespace pallorin

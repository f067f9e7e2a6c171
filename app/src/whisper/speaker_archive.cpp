// Unpacking the downloaded speaker archives and copying the program out of them.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

constexpr const char* kTarName = "tar";
constexpr const char* kNoExtractor = "This PC has no zip extractor.";
constexpr const char* kNoProgramFolder = "The speaker program has no folder.";
constexpr const char* kLibFolder = "lib";

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::string lossy_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [folder_end, path_it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end();
}

// Removes every symbolic link below the folder whose target, with every link on the way
// followed, is not inside the folder (a broken link included). Links are never entered. False
// when the folder could not be walked to its end.
bool remove_escaping_links(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    std::vector<std::filesystem::path> escaping;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        std::error_code target_ec;
        auto target = std::filesystem::canonical(it->path(), target_ec);
        if (target_ec || !is_inside(target, root)) escaping.push_back(it->path());
    }
    if (ec) return false;
    for (const auto& link : escaping) {
        if (!std::filesystem::remove(link, ec) && ec) return false;
    }
    return true;
}

bool is_folder_following_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Copies the content and then the permission bits, replacing a file of that name.
std::expected<void, std::string> copy_keeping_mode(const std::filesystem::path& source,
                                                   const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(error_text(ec));
    auto permissions = std::filesystem::status(source, ec).permissions();
    if (ec) return std::unexpected(error_text(ec));
    std::filesystem::permissions(target, permissions, std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

}  // namespace

std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& folder) {
    auto tar = find_in_path(kTarName);
    if (!tar) return std::unexpected(std::string(kNoExtractor));
    SpawnOptions options;
    // Owners and modes from a downloaded archive are not ours to take over.
    options.argv = {tar->string(), "--no-same-owner", "--no-same-permissions", "-xf", lossy_text(archive),
                    "-C", lossy_text(folder)};
    options.ends_with_program = true;
    auto run = run_to_end(options);
    if (!run || !run->exited_ok()) return std::unexpected(std::string(kNoExtractor));
    // What cannot be checked is not unpacked as far as anyone here is concerned.
    if (!remove_escaping_links(folder)) return std::unexpected(std::string(kNoExtractor));
    return {};
}

std::expected<void, std::string> copy_folder_files(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::directory_iterator it(source, ec), end;
    if (ec) return std::unexpected(error_text(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        const auto path = it->path();
        // Links are followed; one that leads nowhere is no file to copy.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (auto copied = copy_keeping_mode(path, destination / path.filename()); !copied) return copied;
    }
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

std::expected<void, std::string> copy_speaker_program(const std::filesystem::path& program,
                                                      const std::filesystem::path& install_folder) {
    if (!program.has_parent_path()) return std::unexpected(std::string(kNoProgramFolder));
    const auto program_folder = program.parent_path();
    if (auto copied = copy_folder_files(program_folder, install_folder); !copied) return copied;
    // The archive keeps its libraries in lib/ beside bin/; they land flat beside the program.
    if (program_folder.has_parent_path()) {
        const auto libraries = program_folder.parent_path() / kLibFolder;
        if (is_folder_following_links(libraries)) return copy_folder_files(libraries, install_folder);
    }
    return {};
}

}  // namespace pallorin

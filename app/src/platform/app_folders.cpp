#include "platform/app_folders.hpp"

#include "common/os_error.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

constexpr const char* kDefaultDataHome = ".local/share";
constexpr const char* kResourceFolder = "../lib/pallorin";

}  // namespace

std::expected<AppFolders, std::string> app_folders_from_environment(std::string_view identifier) {
    AppFolders folders;
    auto data_home = env_get("XDG_DATA_HOME");
    // A relative value is no base folder at all: it would make every path of the program
    // relative to wherever it happened to start.
    if (data_home && std::filesystem::path(*data_home).is_absolute()) {
        folders.data_dir = std::filesystem::path(*data_home) / identifier;
    } else {
        auto home = env_get("HOME");
        if (!home || home->empty()) return std::unexpected(std::string("Couldn't find the application data folder."));
        folders.data_dir = std::filesystem::path(*home) / kDefaultDataHome / identifier;
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(os_error_text(error.value()));
    folders.executable_dir = executable.parent_path();
    folders.resource_dir = (folders.executable_dir / kResourceFolder).lexically_normal();
    return folders;
}

}  // namespace pallorin

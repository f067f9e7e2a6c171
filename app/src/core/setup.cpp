#include "core/setup.hpp"

#include "core/app_log.hpp"
#include "core/folders.hpp"
#include "core/local_engine.hpp"

namespace pallorin {
namespace {

constexpr const char* kDataSubfolders[] = {"recordings", "transcripts", "models", "logs"};
constexpr const char* kOpenedLine = "Pallorin opened.";

}  // namespace

std::expected<std::unique_ptr<AppState>, std::string> setup_app(Shell& shell) {
    auto data_dir = shell.data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    for (const char* name : kDataSubfolders) {
        if (auto made = create_folder_all(*data_dir / name); !made) return std::unexpected(made.error());
    }
    append_log(*data_dir, kOpenedLine);
    auto library = open_library(*data_dir);
    if (!library) return std::unexpected(library.error());
    return std::make_unique<AppState>(shell, *data_dir, std::move(*library), RecorderHost(shell));
}

void on_exit_event() { stop_local_engine(); }

}  // namespace pallorin

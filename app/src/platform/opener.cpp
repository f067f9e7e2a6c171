#include "platform/opener.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

constexpr const char* kOpener = "xdg-open";

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    auto path = env_get("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string trimmed_output(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::expected<void, std::string> open_with_system(const std::string& path) {
    auto opener = find_in_path(kOpener);
    if (!opener) return std::unexpected(std::string("Couldn't find ") + kOpener + " to open " + path + ".");
    SpawnOptions options;
    options.argv = {opener->string(), path};
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto ran = run_to_end(options);
    if (!ran) return std::unexpected(ran.error());
    if (ran->exited_ok()) return {};
    std::string said = trimmed_output(ran->err.empty() ? ran->out : ran->err);
    if (!said.empty()) return std::unexpected(said);
    auto code = ran->exit_code();
    return std::unexpected(std::string(kOpener) + " couldn't open " + path +
                           (code ? " (exit code " + std::to_string(*code) + ")." : "."));
}

}  // namespace pallorin

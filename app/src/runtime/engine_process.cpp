#include "runtime/engine_process.hpp"

#include <signal.h>

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"
#include "core/local_engine.hpp"
#include "engine/engine_client.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "runtime/environment_folders.hpp"
#include "whisper/speakers.hpp"
#include "whisper/whisper_paths.hpp"

namespace pallorin {
namespace {

constexpr const char* kProgramName = "ollama";
constexpr const char* kWhichName = "which";
constexpr unsigned kProgramSearchDepth = 5;
constexpr std::size_t kProbePieceBytes = 8192;
constexpr const char* kTagsPath = "/api/tags";
constexpr std::array<std::string_view, 2> kSchemes{"https://", "http://"};

// Where an Ollama program may have been unpacked, in the order they are searched.
std::vector<std::filesystem::path> candidate_folders(const std::filesystem::path& data_dir) {
    std::vector<std::filesystem::path> folders{data_dir / "ollama" / "runtime"};
    if (auto local = folder_from_env("LOCALAPPDATA")) folders.push_back(*local / "Programs" / "Ollama");
    for (const auto& entry : entries_of_env_folder("APPDATA")) folders.push_back(entry / "ollama" / "runtime");
    return folders;
}

// The first line of `which ollama` that names a regular file.
std::optional<std::filesystem::path> program_from_which() {
    auto which = find_in_path(kWhichName);
    if (!which) return std::nullopt;
    SpawnOptions options;
    options.argv = {which->string(), kProgramName};
    options.pipe_stdout = true;
    options.new_process_group = true;
    auto ran = run_to_end(options, kProgramProbeTimeout);
    if (!ran || ran->timed_out || !is_valid_utf8(ran->out)) return std::nullopt;

    std::string_view rest = ran->out;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_white_space(line);
        if (line.empty()) continue;
        if (is_regular_file_followed(std::string(line))) return std::filesystem::path(std::string(line));
    }
    return std::nullopt;
}

// "NAME=value" entries of the program's environment with these names set anew.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (auto& entry : env_snapshot()) {
        const bool replaced = std::ranges::any_of(overrides, [&](const auto& item) {
            return entry.size() > item.first.size() && entry.starts_with(item.first) && entry[item.first.size()] == '=';
        });
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

// The program's own folder first, so a server finds the runners unpacked beside it.
std::string server_search_path(const std::filesystem::path& program) {
    const auto parent = program.parent_path();
    std::string path = parent.empty() ? std::string(".") : utf8_lossy(parent.native());
    if (auto current = env_get("PATH"); current && is_valid_utf8(*current)) path += ":" + *current;
    return path;
}

// Kills a server that lost its place in LOCAL_ENGINE, with the workers in its group, and
// reaps it.
void retire(ChildProcess server) {
    server.kill(SIGKILL, true);
    server.stdin_fd().reset();
    (void)server.wait();
}

}  // namespace

bool address_answers(const std::string& url, std::uint64_t timeout_seconds) {
    // Only this address's own answer says a server is here: a redirect is never followed.
    auto client = http_client(timeout_seconds, Redirects::Stop);
    if (!client) return false;
    // The status alone says whether a server is there: the request stops before the body.
    long status = 0;
    auto on_head = [&](const HttpHead& head) -> std::expected<void, std::string> {
        status = head.status;
        return std::unexpected(std::string());
    };
    auto on_body = [](std::span<const char>) -> std::expected<void, std::string> { return {}; };
    (void)client->get(url, kProbePieceBytes, on_head, on_body);
    return status >= 200 && status <= 299;
}

bool engine_answers() { return address_answers(engine_base_url() + kTagsPath, kOwnEngineProbeSeconds); }

bool engine_binary_works(const std::filesystem::path& program) {
    SpawnOptions options;
    options.argv = {program.string(), "--version"};
    // A group of its own, so a time-out also ends whatever the program started.
    options.new_process_group = true;
    auto ran = run_to_end(options, kProgramProbeTimeout);
    return ran && ran->exited_ok();
}

std::optional<std::filesystem::path> find_ollama_program(const std::filesystem::path& data_dir) {
    for (const auto& folder : candidate_folders(data_dir)) {
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) continue;
        auto found = find_file(folder, kProgramName, kProgramSearchDepth);
        if (found && engine_binary_works(*found)) return found;
    }
    auto listed = program_from_which();
    if (listed && engine_binary_works(*listed)) return listed;
    return std::nullopt;
}

std::string engine_host(const std::string& base_url) {
    std::string_view host = base_url;
    for (auto scheme : kSchemes) {
        while (host.starts_with(scheme)) host.remove_prefix(scheme.size());
    }
    return std::string(host);
}

std::expected<ChildProcess, std::string> start_engine_server(const std::filesystem::path& program,
                                                             const std::filesystem::path& store) {
    SpawnOptions options;
    options.argv = {program.string(), "serve"};
    options.env = environment_with({
        {"OLLAMA_HOST", engine_host(engine_base_url())},
        {"OLLAMA_MODELS", store.string()},
        {"PATH", server_search_path(program)},
    });
    // Its runners join its group, so stopping the group stops them all.
    options.new_process_group = true;
    return ChildProcess::spawn(options);
}

void keep_local_engine(ChildProcess server) {
    std::optional<ChildProcess> replaced;
    {
        auto slot = LOCAL_ENGINE.lock_ignoring_broken();
        replaced = std::exchange(*slot, std::move(server));
    }
    if (replaced) retire(std::move(*replaced));
}

bool local_engine_gone(pid_t pid) {
    auto slot = LOCAL_ENGINE.lock_ignoring_broken();
    if (!*slot || (*slot)->pid() != pid) return true;
    // Looked at, not reaped: while the server's process id is taken, its group's id cannot be
    // given to anyone else, and the exit still reaches the workers it left behind.
    auto ended = (*slot)->has_ended();
    return !ended || *ended;
}

}  // namespace pallorin

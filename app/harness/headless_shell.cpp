#include "harness/headless_shell.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/os_error.hpp"
#include "core/json_text.hpp"
#include "platform/env.hpp"
#include "platform/opener.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

constexpr const char* kAppIdentifier = "com.pallorin.app";
constexpr const char* kDefaultDataHome = ".local/share";
constexpr const char* kResourceFolder = "../lib/pallorin";

}  // namespace

HeadlessShell::HeadlessShell(Folders folders, LineSink sink) : folders_(std::move(folders)), sink_(std::move(sink)) {}

std::expected<HeadlessShell::Folders, std::string> HeadlessShell::folders_from_environment() {
    Folders folders;
    auto data_home = env_get("XDG_DATA_HOME");
    if (data_home && !data_home->empty()) {
        folders.data_dir = std::filesystem::path(*data_home) / kAppIdentifier;
    } else {
        auto home = env_get("HOME");
        if (!home || home->empty()) return std::unexpected(std::string("Couldn't find the application data folder."));
        folders.data_dir = std::filesystem::path(*home) / kDefaultDataHome / kAppIdentifier;
    }
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(os_error_text(error.value()));
    folders.executable_dir = executable.parent_path();
    folders.resource_dir = (folders.executable_dir / kResourceFolder).lexically_normal();
    return folders;
}

HeadlessShell::LineSink HeadlessShell::stdout_sink() {
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

void HeadlessShell::emit_json(std::string_view event, std::string payload_json) {
    write_line(event_line(event, payload_json));
}

std::expected<std::filesystem::path, std::string> HeadlessShell::data_dir() const { return folders_.data_dir; }

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() const {
    return folders_.resource_dir;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::executable_dir() const {
    return folders_.executable_dir;
}

std::expected<void, std::string> HeadlessShell::open_path(const std::string& path) { return open_with_system(path); }

void HeadlessShell::write_answer(const json& id, const Answer& answer) { write_line(answer_line(id, answer)); }

std::string HeadlessShell::answer_line(const json& id, const Answer& answer) {
    // Built by hand so a long listing is written once, not copied into another document first.
    std::string line = "{\"id\":";
    append_json(line, id);
    if (answer) {
        line += ",\"ok\":true,\"value\":";
        append_json(line, *answer);
    } else {
        line += ",\"ok\":false,\"error\":";
        append_json_string(line, answer.error());
    }
    line += '}';
    return line;
}

std::string HeadlessShell::event_line(std::string_view event, std::string_view payload_json) {
    std::string line = "{\"event\":";
    append_json_string(line, event);
    line += ",\"payload\":";
    line += payload_json;
    line += '}';
    return line;
}

void HeadlessShell::write_line(const std::string& line) {
    std::lock_guard lock(output_mutex_);
    if (sink_) sink_(line);
}

}  // namespace pallorin

/*
 * Implements the windowless shell. Events and answers are turned into JSON text and handed to the
 * OutputSink under output_mutex_, so lines from different threads never interleave. The folder
 * queries only return the folders given at construction. stdout_sink writes straight to standard
 * output, while line_collector reassembles the pieces into whole lines for a reader in the same
 * process.
 */
#include "harness/headless_shell.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/json_text.hpp"
#include "platform/app_folders.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

// The same identifier as kAppConfig.identifier; it names the harness's data folder.
constexpr const char* kAppIdentifier = "com.pallorin.app";

}  // namespace

HeadlessShell::HeadlessShell(Folders folders, OutputSink sink) : folders_(std::move(folders)), sink_(std::move(sink)) {}

std::expected<HeadlessShell::Folders, std::string> HeadlessShell::folders_from_environment() {
    return app_folders_from_environment(kAppIdentifier);
}

HeadlessShell::OutputSink HeadlessShell::stdout_sink() {
    // A reader that went away is no reason to stop: the commands still run to their end.
    return [](std::string_view bytes, bool) { (void)write_all(STDOUT_FILENO, bytes); };
}

HeadlessShell::OutputSink HeadlessShell::line_collector(std::function<void(std::string line)> on_line) {
    // Shared so every copy of the returned function appends to one buffer; the pieces of a line
    // build up here until line_done.
    auto pending = std::make_shared<std::string>();
    return [pending, on_line = std::move(on_line)](std::string_view bytes, bool line_done) {
        pending->append(bytes);
        if (!line_done) return;
        // Removes one trailing newline so on_line gets the bare line.
        if (!pending->empty() && pending->back() == '\n') pending->pop_back();
        on_line(std::move(*pending));
        // Cleared after the move because a moved-from string's contents are unspecified.
        pending->clear();
    };
}

void HeadlessShell::emit_json(std::string_view event, std::string payload_json) {
    std::string line = event_line(event, payload_json);
    line += '\n';
    // The line is built before the lock, so only the sink call is serialised.
    std::lock_guard lock(output_mutex_);
    if (sink_) sink_(line, true);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::data_dir() const { return folders_.data_dir; }

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() const {
    return folders_.resource_dir;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::executable_dir() const {
    return folders_.executable_dir;
}

std::expected<void, std::string> HeadlessShell::open_path(const std::string& path) { return open_with_system(path); }

void HeadlessShell::write_answer(const json& id, const AnswerText& answer) {
    std::string text = "{\"id\":";
    append_json(text, id);
    // An error answer is finished here as one piece; a success answer leaves its value and closing
    // brace to be sent under the lock.
    if (!answer) {
        text += ",\"ok\":false,\"error\":";
        append_json_string(text, answer.error());
        text += "}\n";
    } else {
        text += ",\"ok\":true,\"value\":";
    }
    std::lock_guard lock(output_mutex_);
    // Without a sink the answer is dropped.
    if (!sink_) return;
    if (!answer) {
        sink_(text, true);
        return;
    }
    // Three pieces under one lock, so no other line can come between them; only the last one marks
    // the line as done.
    sink_(text, false);
    sink_(*answer, false);
    sink_("}\n", true);
}

std::string HeadlessShell::event_line(std::string_view event, std::string_view payload_json) {
    std::string line = "{\"event\":";
    append_json_string(line, event);
    line += ",\"payload\":";
    line += payload_json;
    line += '}';
    return line;
}

}  // namespace pallorin

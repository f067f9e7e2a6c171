#pragma once
// A shell without a window, for tests and benchmarks: events and answers become JSON lines.
// Every line is written whole under one lock, so an event sent before a command's answer is
// always written before it.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/shell.hpp"
#include "platform/app_folders.hpp"

namespace pallorin {

class HeadlessShell : public Shell {
public:
    // Receives the output: lines end in "\n", and a long line may come in several pieces, all
    // of them in a row; `line_done` marks the piece that ends a line.
    using OutputSink = std::function<void(std::string_view bytes, bool line_done)>;

    using Folders = AppFolders;

    HeadlessShell(Folders folders, OutputSink sink);

    // The harness's folders: data from XDG_DATA_HOME (else ~/.local/share) + "/com.pallorin.app",
    // the executable's own folder, and <exe dir>/../lib/pallorin.
    static std::expected<Folders, std::string> folders_from_environment();
    // Writes straight to standard output.
    static OutputSink stdout_sink();
    // Collects whole lines (without "\n") for a caller that reads them in-process.
    static OutputSink line_collector(std::function<void(std::string line)> on_line);

    void emit_json(std::string_view event, std::string payload_json) override;
    std::expected<std::filesystem::path, std::string> data_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> executable_dir() const override;
    std::expected<void, std::string> open_path(const std::string& path) override;

    // {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":"…"}.
    // The value is the answer's JSON text, written as it is.
    void write_answer(const nlohmann::json& id, const AnswerText& answer);

    static std::string event_line(std::string_view event, std::string_view payload_json);

private:
    Folders folders_;
    OutputSink sink_;
    std::mutex output_mutex_;
};

}  // namespace pallorin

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

namespace pallorin {

class HeadlessShell : public Shell {
public:
    // Receives each output line without its "\n".
    using LineSink = std::function<void(std::string_view line)>;

    struct Folders {
        std::filesystem::path data_dir;
        std::filesystem::path executable_dir;
        std::filesystem::path resource_dir;
    };

    HeadlessShell(Folders folders, LineSink sink);

    // The harness's folders: data from XDG_DATA_HOME (else ~/.local/share) + "/com.pallorin.app",
    // the executable's own folder, and <exe dir>/../lib/pallorin.
    static std::expected<Folders, std::string> folders_from_environment();
    // Writes lines to standard output, flushed one by one.
    static LineSink stdout_sink();

    void emit_json(std::string_view event, std::string payload_json) override;
    std::expected<std::filesystem::path, std::string> data_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> executable_dir() const override;
    std::expected<void, std::string> open_path(const std::string& path) override;

    // {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":"…"}.
    void write_answer(const nlohmann::json& id, const Answer& answer);

    static std::string answer_line(const nlohmann::json& id, const Answer& answer);
    static std::string event_line(std::string_view event, std::string_view payload_json);

private:
    void write_line(const std::string& line);

    Folders folders_;
    LineSink sink_;
    std::mutex output_mutex_;
};

}  // namespace pallorin

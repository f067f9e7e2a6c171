#pragma once
// The seam between the application core and whatever shows it: the GTK window in the real
// program, a line-based harness in tests. Everything the core needs of its host is here.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pallorin {

class Shell {
public:
    virtual ~Shell() = default;

    // Sends one named event with a payload already written as JSON text. Callable from any
    // thread; events reach the page in the order they were sent, and an event sent before a
    // command's answer reaches the page before that answer. Never fails loudly.
    virtual void emit_json(std::string_view event, std::string payload_json) = 0;

    // The application data folder (…/com.pallorin.app).
    virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;
    // Bundle resources: <exe dir>/../lib/pallorin.
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
    // The folder of the running executable.
    virtual std::expected<std::filesystem::path, std::string> executable_dir() const = 0;

    // Opens a folder, file or link with the system's default handler.
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;

    template <class Json>
    void emit(std::string_view event, const Json& payload) {
        emit_json(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

}  // namespace pallorin

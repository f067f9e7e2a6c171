#pragma once
// The core's view of the window: events go to the page through the one ordered channel, folders
// come from the XDG base directories, and the system opener is xdg-open.

#include <filesystem>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/shell.hpp"
#include "platform/app_folders.hpp"
#include "shell/page_channel.hpp"

namespace pallorin {

class GtkShell final : public Shell {
public:
    using Folders = AppFolders;

    // The application's own folders (app_folders_from_environment).
    static std::expected<Folders, std::string> folders_from_environment();

    GtkShell(Folders folders, PageChannel& channel);

    void emit_json(std::string_view event, std::string payload_json) override;
    std::expected<std::filesystem::path, std::string> data_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> executable_dir() const override;
    std::expected<void, std::string> open_path(const std::string& path) override;

private:
    Folders folders_;
    PageChannel& channel_;
};

// {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":"…"}, and {"event":…,"payload":…}.
std::string answer_message(long long id, const Answer& answer);
// The same for an answer already written as text, which becomes part of the message as it is.
std::string answer_text_message(long long id, AnswerText answer);
// {"id":…,"part":[…]}: leading elements of an array answer that is still being written.
std::string answer_part_message(long long id, std::string part);
std::string event_message(std::string_view event, std::string_view payload_json);

}  // namespace pallorin

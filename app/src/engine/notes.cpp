#include "engine/notes.hpp"

#include "core/app_state.hpp"

namespace pallorin {

std::expected<std::string, std::string> stream_notes(Shell&, std::string_view, const std::string&, const std::string&,
                                                     const std::string&) {
    return std::unexpected(std::string("not yet"));
}

std::expected<Meeting, std::string> summarize_meeting(AppState&, Shell&, std::string_view) {
    return std::unexpected(std::string("not yet"));
}

std::unexpected<std::string> fail_meeting(AppState&, std::string_view, std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace pallorin

// The JSON forms of meetings and segments.
#include <type_traits>

#include "core/library.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// These key counts only size the reservations and must follow the keys added below.
constexpr size_t kSegmentKeys = 4;
constexpr size_t kMeetingKeys = 10;

// When the segment is an rvalue, its text and speaker strings are moved into the JSON and its
// times are copied. Each forward moves out a different member.
template <class S>
ordered_json segment_object(S&& segment) {
    ordered_json object = ordered_json::object();
    // emplace_back appends to the ordered map directly, which keeps the key order and does no
    // lookup. The four keys are distinct.
    auto& members = object.get_ref<ordered_json::object_t&>();
    members.reserve(kSegmentKeys);
    members.emplace_back("startMs", segment.start_ms);
    members.emplace_back("endMs", segment.end_ms);
    members.emplace_back("text", std::forward<S>(segment).text);
    members.emplace_back("speaker", std::forward<S>(segment).speaker);
    return object;
}

template <class M>
ordered_json meeting_json(M&& meeting) {
    ordered_json object = ordered_json::object();
    object.get_ref<ordered_json::object_t&>().reserve(kMeetingKeys);
    object["id"] = std::forward<M>(meeting).id;
    object["createdMs"] = meeting.created_ms;
    object["wavPath"] = std::forward<M>(meeting).wav_path;
    object["durationMs"] = meeting.duration_ms;
    object["transcript"] = std::forward<M>(meeting).transcript;
    ordered_json segments = ordered_json::array();
    segments.get_ref<ordered_json::array_t&>().reserve(meeting.segments.size());
    for (auto& segment : meeting.segments) {
        // The segments are iterated as lvalues, so this chooses between copying them and moving
        // them according to how the meeting was passed.
        if constexpr (std::is_lvalue_reference_v<M>) {
            segments.push_back(segment_object(segment));
        } else {
            segments.push_back(segment_object(std::move(segment)));
        }
    }
    object["segments"] = std::move(segments);
    object["summaryMd"] = std::forward<M>(meeting).summary_md;
    object["language"] = std::forward<M>(meeting).language;
    object["status"] = std::forward<M>(meeting).status;
    object["error"] = std::forward<M>(meeting).error;
    return object;
}

}  // namespace

ordered_json write_segments_json(const std::vector<Segment>& segments) {
    ordered_json array = ordered_json::array();
    array.get_ref<ordered_json::array_t&>().reserve(segments.size());
    for (const auto& segment : segments) array.push_back(segment_object(segment));
    return array;
}

std::string segments_json_text(const std::vector<Segment>& segments) {
    // The JSON is dumped compact, with non-ASCII kept as UTF-8. Invalid UTF-8 is replaced with
    // U+FFFD instead of throwing.
    return write_segments_json(segments).dump(-1, ' ', false, json::error_handler_t::replace);
}

ordered_json write_meeting_json(const Meeting& meeting) { return meeting_json(meeting); }

ordered_json write_meeting_json(Meeting&& meeting) { return meeting_json(std::move(meeting)); }

std::expected<ordered_json, std::string> respond_meeting(std::expected<Meeting, std::string> meeting) {
    // The error text is passed through. On success the meeting is moved into its JSON instead of
    // being copied.
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    return write_meeting_json(std::move(*meeting));
}

void emit_meeting_updated(Shell& app, const Meeting& meeting) { app.emit(kMeetingUpdatedEvent, write_meeting_json(meeting)); }

}  // namespace pallorin

/*
 * Builds recorder event lines by hand and reads them back strictly. event_json visits the Event's
 * alternative, writes its tag first and then appends each field in a fixed order, with strings
 * passed through json_string_literal and floats through f32_text. parse_recorder_event runs the
 * strict JSON parser, takes the "event" tag and hands the object to event_of_tag. That function
 * builds the matching alternative from per-type field readers and rejects the whole line if any
 * required field is missing or has the wrong type.
 */
#include "common/recorder_protocol.hpp"

#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/f32_text.hpp"
#include "common/strict_json.hpp"
#include "common/utf8.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMic = "mic";
constexpr std::string_view kSystem = "system";
constexpr char kHexDigits[] = "0123456789abcdef";

// Writing.

void append_sources(std::string& out, const std::vector<Source>& sources) {
    out += '[';
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string_literal(source_name(sources[i]));
    }
    out += ']';
}

// Always writes a leading comma, so it is only valid once the object already holds a member;
// event_json puts the tag there first.
void append_field(std::string& out, std::string_view key, std::string_view literal) {
    out += ',';
    out += json_string_literal(key);
    out += ':';
    out += literal;
}

// Reading: each field reader answers nothing when the key is missing or its value has the wrong type.

std::optional<std::string> text_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Any JSON number, integers too; null is not a number.
std::optional<float> float_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    // Read as a double and then narrowed, so an integer such as 3 becomes 3.0f.
    return static_cast<float>(value->get<double>());
}

std::optional<Source> source_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    // An unknown name such as "speaker" yields nothing here, so it rejects the field the same way
    // a missing key does.
    return source_from_name(value->get_ref<const std::string&>());
}

std::optional<std::vector<Source>> sources_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<Source> sources;
    for (const auto& item : *value) {
        // One bad item rejects the whole list instead of being skipped; an empty array gives an
        // empty list, which is accepted.
        if (!item.is_string()) return std::nullopt;
        auto source = source_from_name(item.get_ref<const std::string&>());
        if (!source) return std::nullopt;
        sources.push_back(*source);
    }
    return sources;
}

// Checks only that the key is present; the type and width checks belong to the reader. Its
// optional answer becomes this function's answer, so a reader that returns nothing rejects the
// value.
template <class Read>
auto number_field(const ordered_json& object, std::string_view key, Read read) -> decltype(read(object)) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr) return std::nullopt;
    return read(*value);
}

std::optional<Event> event_of_tag(const ordered_json& object, std::string_view tag) {
    // Ready and Pong carry no fields, so any other keys on these lines are ignored.
    if (tag == "ready") return Event{Event::Ready{}};
    if (tag == "pong") return Event{Event::Pong{}};
    if (tag == "started") {
        auto out_path = text_field(object, "out_path");
        auto sources = sources_field(object, "sources");
        if (!out_path || !sources) return std::nullopt;
        return Event{Event::Started{std::move(*out_path), std::move(*sources)}};
    }
    if (tag == "level") {
        auto rms = float_field(object, "rms");
        auto peak = float_field(object, "peak");
        if (!rms || !peak) return std::nullopt;
        return Event{Event::Level{*rms, *peak}};
    }
    if (tag == "warning") {
        auto message = text_field(object, "message");
        if (!message) return std::nullopt;
        return Event{Event::Warning{std::move(*message)}};
    }
    if (tag == "source_lost") {
        auto source = source_field(object, "source");
        auto message = text_field(object, "message");
        if (!source || !message) return std::nullopt;
        return Event{Event::SourceLost{*source, std::move(*message)}};
    }
    if (tag == "stopped") {
        auto out_path = text_field(object, "out_path");
        auto duration_ms = number_field(object, "duration_ms", json_u64);
        auto sample_rate = number_field(object, "sample_rate", json_u32);
        auto channels = number_field(object, "channels", json_u16);
        auto bytes = number_field(object, "bytes", json_u64);
        // Every field of a stopped report is required; a partial report yields no event at all
        // rather than one with zeros.
        if (!out_path || !duration_ms || !sample_rate || !channels || !bytes) return std::nullopt;
        return Event{Event::Stopped{std::move(*out_path), *duration_ms, *sample_rate, *channels, *bytes}};
    }
    if (tag == "error") {
        auto message = text_field(object, "message");
        if (!message) return std::nullopt;
        return Event{Event::Error{std::move(*message)}};
    }
    // An unknown tag yields nothing, the same as a malformed known one.
    return std::nullopt;
}

}  // namespace

std::string_view source_name(Source source) { return source == Source::Mic ? kMic : kSystem; }

std::optional<Source> source_from_name(std::string_view name) {
    if (name == kMic) return Source::Mic;
    if (name == kSystem) return Source::System;
    return std::nullopt;
}

// Relies on EventKind listing its kinds in exactly the order of the variant's alternatives, so
// Stopped at index 6 maps to EventKind::Stopped. Reordering either list without the other breaks
// this mapping.
EventKind event_kind(const Event& event) { return static_cast<EventKind>(event.value.index()); }

std::string json_string_literal(std::string_view raw) {
    // Text from the sound server or the file system may be anything; a reader must never see
    // anything but UTF-8.
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (b < 0x20) {
            out += "\\u00";
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0x0F];
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string event_json(const Event& event) {
    // The tag goes first so that every append_field after it can lead with its comma.
    std::string out = "{\"event\":";
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Event::Ready>) {
                out += "\"ready\"";
            } else if constexpr (std::is_same_v<E, Event::Pong>) {
                out += "\"pong\"";
            } else if constexpr (std::is_same_v<E, Event::Started>) {
                out += "\"started\"";
                append_field(out, "out_path", json_string_literal(e.out_path));
                out += ",\"sources\":";
                append_sources(out, e.sources);
            } else if constexpr (std::is_same_v<E, Event::Level>) {
                out += "\"level\"";
                append_field(out, "rms", f32_text(e.rms));
                append_field(out, "peak", f32_text(e.peak));
            } else if constexpr (std::is_same_v<E, Event::Warning>) {
                out += "\"warning\"";
                append_field(out, "message", json_string_literal(e.message));
            } else if constexpr (std::is_same_v<E, Event::SourceLost>) {
                out += "\"source_lost\"";
                append_field(out, "source", json_string_literal(source_name(e.source)));
                append_field(out, "message", json_string_literal(e.message));
            } else if constexpr (std::is_same_v<E, Event::Stopped>) {
                out += "\"stopped\"";
                append_field(out, "out_path", json_string_literal(e.out_path));
                // Integer fields are plain decimal text with no quotes and no exponent.
                append_field(out, "duration_ms", std::to_string(e.duration_ms));
                append_field(out, "sample_rate", std::to_string(e.sample_rate));
                append_field(out, "channels", std::to_string(e.channels));
                append_field(out, "bytes", std::to_string(e.bytes));
            } else if constexpr (std::is_same_v<E, Event::Error>) {
                out += "\"error\"";
                append_field(out, "message", json_string_literal(e.message));
            }
        },
        event.value);
    out += '}';
    return out;
}

std::optional<Event> parse_recorder_event(std::string_view line) {
    auto parsed = parse_strict_json(line);
    // A line that parses but is not an object, such as an array or a bare number, yields nothing.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // A missing or non-string "event" key rejects the line before any tag is compared.
    auto tag = text_field(*parsed, "event");
    if (!tag) return std::nullopt;
    return event_of_tag(*parsed, *tag);
}

}  // namespace pallorin

#include "recorder_host/protocol.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/f32_text.hpp"
#include "common/strict_json.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMic = "mic";
constexpr std::string_view kSystem = "system";

std::string_view source_name(Source source) { return source == Source::Mic ? kMic : kSystem; }

std::optional<Source> source_from_name(std::string_view name) {
    if (name == kMic) return Source::Mic;
    if (name == kSystem) return Source::System;
    return std::nullopt;
}

std::string json_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Field readers: each answers nothing when the key is missing or its value has the wrong type.

std::optional<std::string> text_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Any JSON number, integers too; null is not a number.
std::optional<float> float_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return static_cast<float>(value->get<double>());
}

std::optional<Source> source_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return source_from_name(value->get_ref<const std::string&>());
}

std::optional<std::vector<Source>> sources_field(const ordered_json& object, std::string_view key) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<Source> sources;
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        auto source = source_from_name(item.get_ref<const std::string&>());
        if (!source) return std::nullopt;
        sources.push_back(*source);
    }
    return sources;
}

template <class Read>
auto number_field(const ordered_json& object, std::string_view key, Read read) -> decltype(read(object)) {
    const ordered_json* value = find_member(object, key);
    if (value == nullptr) return std::nullopt;
    return read(*value);
}

std::optional<Event> event_of_tag(const ordered_json& object, std::string_view tag) {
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
        if (!out_path || !duration_ms || !sample_rate || !channels || !bytes) return std::nullopt;
        return Event{Event::Stopped{std::move(*out_path), *duration_ms, *sample_rate, *channels, *bytes}};
    }
    if (tag == "error") {
        auto message = text_field(object, "message");
        if (!message) return std::nullopt;
        return Event{Event::Error{std::move(*message)}};
    }
    return std::nullopt;
}

// Writes the payload's fields after the "event" key; each alternative knows its own order.
struct PayloadFields {
    std::string& out;

    void key(std::string_view name) {
        out += ",\"";
        out += name;
        out += "\":";
    }
    void text(std::string_view name, const std::string& value) {
        key(name);
        out += json_text(value);
    }
    void source(std::string_view name, Source value) {
        key(name);
        out += json_text(source_name(value));
    }
    void real(std::string_view name, float value) {
        key(name);
        out += f32_text(value);
    }
    void integer(std::string_view name, std::uint64_t value) {
        key(name);
        out += std::to_string(value);
    }

    void operator()(const Event::Ready&) {}
    void operator()(const Event::Pong&) {}
    void operator()(const Event::Started& e) {
        text("out_path", e.out_path);
        key("sources");
        ordered_json names = ordered_json::array();
        for (Source s : e.sources) names.push_back(source_name(s));
        out += json_text(names);
    }
    void operator()(const Event::Level& e) {
        real("rms", e.rms);
        real("peak", e.peak);
    }
    void operator()(const Event::Warning& e) { text("message", e.message); }
    void operator()(const Event::SourceLost& e) {
        source("source", e.source);
        text("message", e.message);
    }
    void operator()(const Event::Stopped& e) {
        text("out_path", e.out_path);
        integer("duration_ms", e.duration_ms);
        integer("sample_rate", e.sample_rate);
        integer("channels", e.channels);
        integer("bytes", e.bytes);
    }
    void operator()(const Event::Error& e) { text("message", e.message); }
};

// Indexed by the alternative, in the order of Event's variant.
constexpr std::string_view kEventTags[] = {"ready",   "pong",        "started", "level",
                                           "warning", "source_lost", "stopped", "error"};
static_assert(std::size(kEventTags) == std::variant_size_v<decltype(Event::value)>);

}  // namespace

EventKind event_kind(const Event& event) { return static_cast<EventKind>(event.value.index()); }

std::string recorder_command_line(const Command& command) {
    ordered_json object = ordered_json::object();
    object["cmd"] = command.cmd;
    if (command.sources) {
        ordered_json names = ordered_json::array();
        for (Source s : *command.sources) names.push_back(source_name(s));
        object["sources"] = std::move(names);
    }
    if (command.out_path) object["out_path"] = *command.out_path;
    return json_text(object);
}

std::optional<Event> parse_recorder_event(std::string_view line) {
    auto parsed = parse_strict_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto tag = text_field(*parsed, "event");
    if (!tag) return std::nullopt;
    return event_of_tag(*parsed, *tag);
}

std::string recorder_event_payload(const Event& event) {
    std::string out = "{\"event\":\"";
    out += kEventTags[event.value.index()];
    out += '"';
    std::visit(PayloadFields{out}, event.value);
    out += '}';
    return out;
}

std::optional<Source> next_requested_source(SourceCursor& cursor, std::optional<std::string>& error) {
    if (cursor.next >= cursor.names.size()) return std::nullopt;
    const std::string& name = cursor.names[cursor.next++];
    auto source = source_from_name(name);
    if (!source) {
        error = std::string(kChooseSources);
        cursor.next = cursor.names.size();
    }
    return source;
}

std::expected<std::vector<Source>, std::string> requested_sources(std::span<const std::string> names) {
    SourceCursor cursor{names};
    std::optional<std::string> error;
    std::vector<Source> sources;
    while (auto source = next_requested_source(cursor, error)) sources.push_back(*source);
    if (error) return std::unexpected(std::move(*error));
    if (sources.empty()) return std::unexpected(std::string(kChooseSources));
    return sources;
}

}  // namespace pallorin

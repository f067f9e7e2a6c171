#include "protocol.hpp"

#include <type_traits>

#include "common/f32_text.hpp"
#include "common/strict_json.hpp"
#include "common/utf8.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMic = "mic";
constexpr std::string_view kSystem = "system";
constexpr char kHexDigits[] = "0123456789abcdef";

std::optional<Source> parse_source(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& name = value.get_ref<const std::string&>();
    if (name == kMic) return Source::Mic;
    if (name == kSystem) return Source::System;
    return std::nullopt;
}

bool repeated(const JsonWithRepeats& parsed, std::string_view key) {
    for (const auto& k : parsed.repeated_top_level_keys) {
        if (k == key) return true;
    }
    return false;
}

std::optional<Command> parse_rec_start(const JsonWithRepeats& parsed) {
    if (repeated(parsed, "sources") || repeated(parsed, "out_path")) return std::nullopt;
    const ordered_json* sources = find_member(parsed.value, "sources");
    const ordered_json* out_path = find_member(parsed.value, "out_path");
    if (sources == nullptr || out_path == nullptr) return std::nullopt;
    if (!sources->is_array() || !out_path->is_string()) return std::nullopt;
    Command::RecStart start;
    start.sources.reserve(sources->size());
    for (const auto& element : *sources) {
        const auto source = parse_source(element);
        if (!source) return std::nullopt;
        start.sources.push_back(*source);
    }
    start.out_path = out_path->get<std::string>();
    return Command{std::move(start)};
}

void append_sources(std::string& out, const std::vector<Source>& sources) {
    out += '[';
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string_literal(source_name(sources[i]));
    }
    out += ']';
}

void append_field(std::string& out, std::string_view key, std::string_view literal) {
    out += ',';
    out += json_string_literal(key);
    out += ':';
    out += literal;
}

}  // namespace

std::string_view source_name(Source source) { return source == Source::Mic ? kMic : kSystem; }

std::optional<Command> parse_command(std::string_view line) {
    // Keys that the command does not use may repeat; the ones it reads may not.
    const auto parsed = parse_json_noting_repeats(line);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    if (repeated(*parsed, "cmd")) return std::nullopt;
    const ordered_json* cmd = find_member(parsed->value, "cmd");
    if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
    const auto& name = cmd->get_ref<const std::string&>();
    if (name == "rec_start") return parse_rec_start(*parsed);
    if (name == "rec_stop") return Command{Command::RecStop{}};
    if (name == "ping") return Command{Command::Ping{}};
    return std::nullopt;
}

std::string json_string_literal(std::string_view raw) {
    // Every text this program writes should already be UTF-8; the host must never see anything else.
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

}  // namespace pallorin

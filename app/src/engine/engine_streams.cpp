/*
 * Turns each complete NDJSON answer line from a LineReader into the state of one of two readers.
 * In both, feed hands bytes to the LineReader, which calls take once per line; take parses the
 * line and returns false to stop the reader once a final or error line arrives. GenerationStream
 * passes each response piece to its callback and appends it to its result, while PullStream turns
 * each line into a PullProgress for its callback. finish flushes an unterminated last line only
 * while the stream has neither ended nor failed.
 */
#include "engine/engine_streams.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace pallorin {
namespace {

// A JSON value read from one answer line; nothing for any other line.
std::optional<nlohmann::json> parse_line(std::string_view line) {
    // Parsing without exceptions (no callback, allow_exceptions false) gives a discarded value for
    // malformed text, so a bad line is skipped instead of ending the stream.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The text of an "error" member: the string itself, any other value as JSON.
std::optional<std::string> error_member(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find("error");
    if (found == value.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    return json_text(*found);
}

PullProgress pull_progress(const nlohmann::json& value) {
    if (!value.is_object() || value.empty()) return {};
    std::uint64_t total = non_negative_integer(value, "total");
    std::uint64_t completed = non_negative_integer(value, "completed");
    PullProgress progress;
    if (total != 0) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Multiplying before dividing keeps whole percents, and a completed count above max/100
        // saturates instead of wrapping. Example: completed 50 and total 200 give 5000 / 200 = 25.
        std::uint64_t scaled = completed > kMax / 100 ? kMax : completed * 100;
        progress.pct = static_cast<std::uint32_t>(scaled / total);
    }
    auto status = value.find("status");
    progress.done = status != value.end() && status->is_string() && status->get<std::string>() == "success";
    return progress;
}

}  // namespace

std::uint64_t non_negative_integer(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // A signed integer counts only when it is not negative, so -5 reads as 0.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return 0;
}

GenerationStream::GenerationStream(PieceFn on_piece)
    : on_piece_(std::move(on_piece)), lines_(kMaxEngineLineBytes, [this](std::string_view line) { return take(line); }) {}

void GenerationStream::finish() {
    if (!done_ && !failure_) lines_.finish();
}

bool GenerationStream::take(std::string_view line) {
    auto value = parse_line(line);
    // Non-JSON and non-object lines keep the stream going.
    if (!value || !value->is_object()) return true;
    if (auto error = error_member(*value)) {
        failure_ = std::move(*error);
        return false;
    }
    auto response = value->find("response");
    if (response != value->end() && response->is_string()) {
        const auto& piece = response->get_ref<const std::string&>();
        if (!piece.empty()) {
            on_piece_(piece);
            result_ += piece;
        }
    }
    // The response piece of the done line was already taken above before the stream stops.
    auto last = value->find("done");
    if (last != value->end() && last->is_boolean() && last->get<bool>()) {
        done_ = true;
        return false;
    }
    return true;
}

PullStream::PullStream(LineFn on_line)
    : on_line_(std::move(on_line)), lines_(kMaxEngineLineBytes, [this](std::string_view line) { return take(line); }) {}

void PullStream::finish() {
    if (!done_ && !failure_) lines_.finish();
}

bool PullStream::take(std::string_view line) {
    auto value = parse_line(line);
    if (!value) return true;
    auto progress = pull_progress(*value);
    // The callback sees every JSON line, the error line included, before an error ends the stream;
    // a non-object line reports pct 0 and done false.
    on_line_(progress);
    if (auto error = error_member(*value)) {
        failure_ = std::move(*error);
        return false;
    }
    done_ = progress.done;
    return !done_;
}

}  // namespace pallorin

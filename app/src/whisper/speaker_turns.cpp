// Reading the speaker program's turn lines and matching segments to them.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

constexpr std::string_view kTimeSeparator = "--";
constexpr std::string_view kSpeakerPrefix = "speaker_";

// Seconds as printed: a decimal floating-point number, optionally with a leading "+".
std::optional<double> parse_seconds(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whole milliseconds, truncated toward zero; negative values give 0, huge ones the largest.
std::uint64_t to_milliseconds(double seconds) {
    double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0;
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    if (ms >= kLimit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// "speaker_N" becomes N + 1 when N is an unsigned 32-bit number; anything else stays as printed.
std::string speaker_label(std::string_view label) {
    if (!label.starts_with(kSpeakerPrefix)) return std::string(label);
    std::string_view number = label.substr(kSpeakerPrefix.size());
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::string(label);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (ec != std::errc() || end != number.data() + number.size()) return std::string(label);
    return std::to_string(static_cast<std::uint64_t>(n) + 1);
}

// The byte offset of the first white-space character and the offset just after it.
std::optional<std::pair<std::size_t, std::size_t>> first_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        if (is_unicode_white_space(next_code_point(text, pos))) return std::pair{start, pos};
    }
    return std::nullopt;
}

std::optional<SpeakerTurn> parse_turn_line(std::string_view line) {
    line = trim_unicode_white_space(line);
    auto dashes = line.find(kTimeSeparator);
    if (dashes == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim_unicode_white_space(line.substr(dashes + kTimeSeparator.size()));
    if (rest.empty()) return std::nullopt;
    auto space = first_white_space(rest);
    if (!space) return std::nullopt;

    auto start = parse_seconds(trim_unicode_white_space(line.substr(0, dashes)));
    auto end = parse_seconds(rest.substr(0, space->first));
    if (!start || !end || !(*end > *start)) return std::nullopt;

    std::string_view label = trim_unicode_white_space(rest.substr(space->second));
    return SpeakerTurn{speaker_label(label), to_milliseconds(*start), to_milliseconds(*end)};
}

}  // namespace

std::vector<SpeakerTurn> parse_speaker_turns(std::string_view output) {
    std::vector<SpeakerTurn> turns;
    while (!output.empty()) {
        auto newline = output.find('\n');
        std::string_view line = output.substr(0, newline);
        output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto turn = parse_turn_line(line)) turns.push_back(std::move(*turn));
    }
    return turns;
}

std::optional<std::string> best_overlap_label(const Segment& segment, const std::vector<SpeakerTurn>& turns) {
    const SpeakerTurn* best = nullptr;
    std::uint64_t best_overlap = 0;
    for (const auto& turn : turns) {
        std::uint64_t from = std::max(segment.start_ms, turn.start_ms);
        std::uint64_t to = std::min(segment.end_ms, turn.end_ms);
        std::uint64_t overlap = to > from ? to - from : 0;
        // Only a strictly larger overlap wins, so the earlier turn keeps a tie.
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &turn;
        }
    }
    if (best == nullptr) return std::nullopt;
    return best->label;
}

}  // namespace pallorin

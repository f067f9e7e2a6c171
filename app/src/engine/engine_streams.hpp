#pragma once
// Reading the engine's streamed answers: NDJSON lines that arrive in pieces of any size. Each
// reader keeps only what the stream has said so far; the HTTP request around it lives elsewhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/line_reader.hpp"

namespace pallorin {

// The longest answer line read. A real generation line is a few hundred bytes. The last one
// carries the token ids of the prompt and the answer, about 7 bytes a token: under 2 MB even
// for a model that writes 150 tokens a second for the whole time-out. Pull lines are smaller.
inline constexpr std::size_t kMaxEngineLineBytes = std::size_t{4} << 20;

// An object's member as a whole number of at least 0; 0 when it is missing or anything else.
std::uint64_t non_negative_integer(const nlohmann::json& object, const char* key);

// One line of a pull: completed × 100 ÷ total (0 without a total, not limited to 100), and
// whether it was the "success" line.
struct PullProgress {
    std::uint32_t pct = 0;
    bool done = false;
};

// A generation: every non-empty "response" piece in order, until a line with "done": true or
// one with an "error" member. Lines that are not JSON objects are passed over.
class GenerationStream {
public:
    using PieceFn = std::function<void(const std::string& piece)>;
    explicit GenerationStream(PieceFn on_piece);

    // False once the stream has said all it will (done or failed) or a line grew past
    // kMaxEngineLineBytes: later bytes are not read.
    bool feed(std::string_view bytes) { return lines_.feed(bytes); }
    // The end of the body: a last line without its line feed still counts.
    void finish();

    bool done() const { return done_; }
    const std::optional<std::string>& failure() const { return failure_; }
    const std::string& result() const { return result_; }

private:
    bool take(std::string_view line);

    PieceFn on_piece_;
    LineReader lines_;
    std::string result_;
    std::optional<std::string> failure_;
    bool done_ = false;
};

// A pull: every JSON line is reported, until the "success" line or one with an "error" member.
class PullStream {
public:
    using LineFn = std::function<void(const PullProgress& progress)>;
    explicit PullStream(LineFn on_line);

    bool feed(std::string_view bytes) { return lines_.feed(bytes); }
    void finish();

    bool done() const { return done_; }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    bool take(std::string_view line);

    LineFn on_line_;
    LineReader lines_;
    std::optional<std::string> failure_;
    bool done_ = false;
};

}  // namespace pallorin

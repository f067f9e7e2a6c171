#pragma once
// The client side of the local Ollama engine: its base address, streamed generation, the list
// of installed models and model pulls. Every call is blocking and runs on the caller's thread.
// No engine request follows a redirect, and no answer is kept beyond a bound far above what a
// real engine sends: past it the request is stopped and fails as an unreadable answer.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_streams.hpp"

namespace pallorin {

class Shell;

inline constexpr const char* kEngineNotRunning =
    "Pallorin's local engine is not running. Close the app and open it again so it can start its own engine.";
inline constexpr const char* kEmptySummary = "The local model returned an empty summary.";

// Whole-request time-outs, in seconds.
inline constexpr std::uint64_t kStatusTimeoutSeconds = 2;
inline constexpr std::uint64_t kModelListTimeoutSeconds = 4;
inline constexpr std::uint64_t kGenerateTimeoutSeconds = 1200;
inline constexpr std::uint64_t kPullTimeoutSeconds = 21600;

// Streamed answers are read through a buffer of this size.
inline constexpr std::size_t kStreamBufferBytes = 8192;

// PALLORIN_OLLAMA_URL (read through env_get on every call) or "http://127.0.0.1:11435", without
// any trailing "/". A value that is not UTF-8 counts as unset; an empty value stays empty.
std::string engine_base_url();

struct InstalledModel {
    std::string name;
    std::uint64_t size_bytes = 0;

    bool operator==(const InstalledModel&) const = default;
};

// GET /api/tags with a 4-second client, in the engine's order. Entries that are not objects, lack
// a text "name" or lack "size" are left out; a size that is not a non-negative integer is 0.
// A redirect fails as a refused request; a body too long to keep fails as one that is not JSON.
std::expected<std::vector<InstalledModel>, std::string> installed_models();

// The JSON body of a generation request: keys in ascending byte order, compact.
std::string generation_request_body(const std::string& model, const std::string& system, const std::string& prompt);

// One streamed generation: POST /api/generate with {model, options, prompt, stream, system}.
// on_piece receives every non-empty "response" text as its line arrives. Succeeds only when the
// stream ended with "done": true and the collected text is not blank; answers that text untrimmed.
// A line with an "error" key fails with its text; a line longer than kMaxEngineLineBytes stops
// the stream like a broken connection.
using PieceFn = std::function<void(std::string_view piece)>;
std::expected<std::string, std::string> generate(const std::string& model, const std::string& system,
                                                 const std::string& prompt, const PieceFn& on_piece);

using PullLineFn = std::function<void(const PullProgress& progress)>;

// POST /api/pull with {name, stream: true} and a 21600-second client. on_line runs once for every
// line of the answer that is JSON. Fails with the client's text, the engine-not-running text,
// "Couldn't download {name}." for a refused pull or a stream that ended without "success" (also
// one stopped at a line too long to read), or the text of a line with an "error" key.
std::expected<void, std::string> pull_model(const std::string& name, const PullLineFn& on_line);

// ai_status: whether GET /api/version answers 2xx within 2 seconds, and its "version" text.
struct EngineStatus {
    bool running = false;
    std::string version;
};
EngineStatus engine_status();

// Tests only: replaces every time-out above by the given number of seconds (0 restores them).
void set_engine_timeout_for_tests(std::uint64_t seconds);

}  // namespace pallorin

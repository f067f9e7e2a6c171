// The engine client against a fake engine: request bodies, stream reading and every failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/download/test_support.hpp"
#include "engine_fixture.hpp"

namespace pallorin::test {
namespace {

using namespace std::chrono_literals;

// The error text for a stream that ends, breaks or stalls before a done line.
constexpr const char* kBrokenOff = "The local model stopped answering before it finished.";

class EngineClientTest : public EngineFixture {
protected:
    // One generation; the pieces handed on are kept.
    std::expected<std::string, std::string> run(const std::string& prompt = "p") {
        // Calls generate with model "m" and system "s", and records every piece forwarded to the
        // callback.
        return generate("m", "s", prompt, [this](std::string_view piece) { pieces.emplace_back(piece); });
    }
    std::vector<std::string> pieces;
};

// With the variable unset, the default is port 11435. Trailing slashes are stripped, an empty
// value stays empty, and a value holding a byte that is not valid UTF-8 falls back to the default.
TEST(EngineBaseUrl, ReadsTheVariableOnEveryCallAndDropsTrailingSlashes) {
    testing::ScopedEnv kept{"PALLORIN_OLLAMA_URL"};
    env_unset("PALLORIN_OLLAMA_URL");
    EXPECT_EQ(engine_base_url(), "http://127.0.0.1:11435");
    env_set("PALLORIN_OLLAMA_URL", "http://127.0.0.1:11434//");
    EXPECT_EQ(engine_base_url(), "http://127.0.0.1:11434");
    env_set("PALLORIN_OLLAMA_URL", "");
    EXPECT_EQ(engine_base_url(), "");
    env_set("PALLORIN_OLLAMA_URL", "http://h\xff/");
    EXPECT_EQ(engine_base_url(), "http://127.0.0.1:11435");
    env_unset("PALLORIN_OLLAMA_URL");
}

TEST_F(EngineClientTest, SendsTheRequestBodyByteForByteAndForwardsEveryPiece) {
    // The empty token, the non-JSON line, the array and the number-valued response are all
    // skipped. A \r inside a token is kept, a \r after the done line is accepted, and lines after
    // done are not read.
    engine.queue("/api/generate", FakeOllama::lines({
                                      FakeOllama::token_line("Hello"),
                                      FakeOllama::token_line(""),  // adds nothing
                                      "not json",
                                      "[1,2]",
                                      R"({"response":7})",
                                      FakeOllama::token_line(" w\u00f6rld\r"),
                                      R"({"response":"!","done":true})" "\r",
                                      FakeOllama::token_line("after the end"),
                                  }));
    // Both the system prompt and the prompt contain characters that must be escaped in JSON, and
    // the prompt also contains a non-ASCII dash.
    auto text = generate("qwen:7b", "sys \"q\"", "line 1\nline 2 \u2014", [this](std::string_view p) { pieces.emplace_back(p); });
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Hello w\u00f6rld\r!");
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " w\u00f6rld\r", "!"}));

    auto requests = engine.requests("/api/generate");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // The expected body has its keys in sorted order and fixed options (num_ctx 8192, temperature
    // 0.2). The dash is sent as raw UTF-8, not as an escape.
    EXPECT_EQ(requests[0].body,
              R"({"model":"qwen:7b","options":{"num_ctx":8192,"temperature":0.2},"prompt":"line 1\nline 2 )"
              "\u2014"
              R"(","stream":true,"system":"sys \"q\""})");
}

TEST_F(EngineClientTest, PiecesSplitAcrossReadsAndALastLineWithoutLineFeed) {
    FakeOllama::Answer answer;
    // The last line has no line feed, yet its done still counts.
    std::string stream = FakeOllama::token_line("caf\u00e9") + FakeOllama::token_line("s") + R"({"done":true})";
    // Cut inside the two-byte "é" and inside a JSON line.
    for (std::size_t i = 0; i < stream.size(); i += 7) answer.pieces.push_back({stream.substr(i, 7), 1ms});
    engine.queue("/api/generate", answer);
    auto text = run();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "caf\u00e9s");
}

// One failing engine answer and the exact error text it should produce. It is shared by the
// generation and pull failure tests.
struct FailureCase {
    const char* name;
    FakeOllama::Answer answer;
    std::string error;
};

TEST_F(EngineClientTest, FailuresAnswerTheirOwnTexts) {
    FakeOllama::Answer cut = FakeOllama::lines({FakeOllama::token_line("half")});
    cut.break_off = true;
    FakeOllama::Answer empty_refusal = FakeOllama::fixed(500, "");
    // A refusal with a body appends the body. Without a body, the status and its reason phrase are
    // shown, or "<unknown status code>". An error line gives its own text, even after tokens. A
    // stream with only white space, or none at all, counts as an empty summary.
    const std::vector<FailureCase> cases = {
        {"404 with a body", FakeOllama::fixed(404, R"({"error":"model 'm' not found"})"),
         R"(The local model refused the request: {"error":"model 'm' not found"})"},
        {"500 without a body", empty_refusal, "The local model refused the request (500 Internal Server Error)."},
        {"status without a phrase", FakeOllama::fixed(599, ""), "The local model refused the request (599 <unknown status code>)."},
        {"HTML instead of a stream", FakeOllama::fixed(200, "<html><body>Hello</body></html>\n", "text/html"), kBrokenOff},
        {"stream cut before done", cut, kBrokenOff},
        {"stream ending without done", FakeOllama::lines({FakeOllama::token_line("half")}), kBrokenOff},
        {"an error line", FakeOllama::lines({FakeOllama::token_line("a"), R"({"error":"out of memory"})", FakeOllama::token_line("b", true)}),
         "out of memory"},
        {"only white space", FakeOllama::generation({" ", "\n\t"}), "The local model returned an empty summary."},
        {"done at once", FakeOllama::generation({}), "The local model returned an empty summary."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.queue("/api/generate", c.answer);
        auto text = run();
        // `*text` is only evaluated when the assertion fails, which is exactly when text holds a
        // value.
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error(), c.error);
    }
}

TEST_F(EngineClientTest, NoEngineAnswersTheNotRunningText) {
    testing::ClosedPort closed;
    // A closed port, an empty base and an out-of-range port must all give kEngineNotRunning from
    // every call, and a status that is not running.
    for (std::string base : {closed.url(""), std::string(), std::string("http://127.0.0.1:99999")}) {
        SCOPED_TRACE(base);
        env_set("PALLORIN_OLLAMA_URL", base);
        auto text = run();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), kEngineNotRunning);
        auto models = installed_models();
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error(), kEngineNotRunning);
        auto pulled = pull_model("m", [](const PullProgress&) {});
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error(), kEngineNotRunning);
        EXPECT_FALSE(engine_status().running);
    }
}

TEST_F(EngineClientTest, StallPastTheTimeOutFails) {
    // The stall of 60 s is far longer than the test timeout. The 30 s check below shows the client
    // gives up on the stall and does not wait the stall out.
    set_engine_timeout_for_tests(1);
    FakeOllama::Answer stalled = FakeOllama::lines({FakeOllama::token_line("first")});
    stalled.pieces.push_back({FakeOllama::token_line("late", true), 60s});
    engine.queue("/api/generate", stalled);
    auto started = std::chrono::steady_clock::now();
    auto text = run();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), kBrokenOff);
    // The piece sent before the stall is still forwarded before the failure.
    EXPECT_EQ(pieces, std::vector<std::string>{"first"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(EngineClientTest, TenMegabytesStreamPieceByPiece) {
    // 10 MB of answer in 1 KB tokens, every one forwarded on its own.
    const std::string token(1024, 'x');
    // 10 × 1024 tokens of 1024 bytes is 10,485,760 bytes. The piece count shows every token is
    // forwarded separately, not merged.
    std::vector<std::string> tokens(10 * 1024, token);
    engine.queue("/api/generate", FakeOllama::generation(tokens));
    auto text = run();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->size(), 10u * 1024 * 1024);
    EXPECT_EQ(pieces.size(), tokens.size());
}

// An answer of about `total` bytes in 64 KiB pieces: `head`, 'x' on and on, then `tail`.
// `sent` counts the pieces that reached the connection.
FakeOllama::Answer long_answer(int status, const std::string& head, std::size_t total, const std::string& tail,
                               std::shared_ptr<std::atomic<std::size_t>> sent) {
    // An answer is the head, then one 64 KiB filler per 64 KiB of total, rounded up, then the
    // tail. The reserve of total / kPiece + 2 covers that exactly when total is a multiple of
    // kPiece.
    constexpr std::size_t kPiece = 64 * 1024;
    FakeOllama::Answer answer;
    answer.status = status;
    answer.pieces.reserve(total / kPiece + 2);
    answer.pieces.push_back({head, {}});
    const std::string filler(kPiece, 'x');
    for (std::size_t at = 0; at < total; at += kPiece) answer.pieces.push_back({filler, {}});
    answer.pieces.push_back({tail, {}});
    // `sent` is shared with the test and atomic because the callback increments it while the
    // engine sends and the test reads it afterwards.
    answer.on_piece_sent = [sent](std::size_t) { ++*sent; };
    return answer;
}

// An engine whose answer does not end (a line without its line feed, a body of any size) is
// stopped long before its end; what a real engine sends still gets through.
TEST_F(EngineClientTest, AnswersPastTheirBoundAreStoppedAndFail) {
    // 64 MiB is 1024 fillers, so each answer below has 1026 pieces.
    constexpr std::size_t kHuge = 64u << 20;
    const std::string first_token = FakeOllama::token_line("before");
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string head;
        std::size_t total;
        std::string tail;
        // Runs the engine call and checks its outcome.
        std::function<void()> check;
    };
    // Each endpoint fails in its own way when a line or body has no end. Generate forwards the
    // earlier token and then reports the break. A refusal shows only its status, a pull gives the
    // generic text, and the list gives a decoding error. The version call still reports running,
    // but with no version.
    const std::vector<Case> cases = {
        {"a generation line that never ends", "/api/generate", 200, first_token + R"({"response":")", kHuge,
         R"(","done":true})" "\n",
         [this] {
             auto text = run();
             ASSERT_FALSE(text);
             EXPECT_EQ(text.error(), kBrokenOff);
             EXPECT_EQ(pieces, std::vector<std::string>{"before"});
         }},
        {"a refusal without end", "/api/generate", 500, "", kHuge, "",
         [this] {
             auto text = run();
             ASSERT_FALSE(text);
             EXPECT_EQ(text.error(), "The local model refused the request (500 Internal Server Error).");
         }},
        {"a pull line that never ends", "/api/pull", 200, R"({"status":")", kHuge, "\"}\n{\"status\":\"success\"}\n",
         [] {
             auto pulled = pull_model("qwen", [](const PullProgress&) {});
             ASSERT_FALSE(pulled);
             EXPECT_EQ(pulled.error(), "Couldn't download qwen.");
         }},
        {"a model list without end", "/api/tags", 200, R"({"models":[],"pad":")", kHuge, "\"}",
         [] {
             auto models = installed_models();
             ASSERT_FALSE(models);
             EXPECT_TRUE(models.error().starts_with("error decoding response body: ")) << models.error();
         }},
        {"a version without end", "/api/version", 200, R"({"version":"1","pad":")", kHuge, "\"}",
         [] {
             auto status = engine_status();
             EXPECT_TRUE(status.running);
             EXPECT_EQ(status.version, "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pieces.clear();
        auto sent = std::make_shared<std::atomic<std::size_t>>(0);
        auto answer = long_answer(c.status, c.head, c.total, c.tail, sent);
        const std::size_t all = answer.pieces.size();
        engine.queue(c.path, std::move(answer));
        c.check();
        // The request was given up, not read to its end.
        EXPECT_LT(sent->load(), all);
    }
}

TEST_F(EngineClientTest, LongButRealAnswersAreRead) {
    // A last generation line carrying a large token context, and a model list of thousands.
    std::string context = "[";
    // 100,000 six-digit numbers plus 99,999 commas make a line of about 700 KB. The line bound
    // must therefore lie between that size and the 64 MiB refused above.
    for (int token = 0; token < 100000; ++token) context += (token == 0 ? "" : ",") + std::to_string(150000 + token);
    context += "]";
    engine.queue("/api/generate", FakeOllama::lines({FakeOllama::token_line("Notes."),
                                                     R"({"context":)" + context + R"(,"done":true,"response":""})"}));
    auto text = run();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "Notes.");

    nlohmann::json list = nlohmann::json::array();
    // 5000 entries make a list body far larger than a usual one; it must still be read whole.
    for (int i = 0; i < 5000; ++i) {
        list.push_back({{"name", "model-" + std::to_string(i) + ":latest"},
                        {"size", 4683087332},
                        {"digest", std::string(64, 'a')},
                        {"details", {{"family", "qwen2"}, {"parameter_size", "7.6B"}, {"quantization_level", "Q4_K_M"}}}});
    }
    engine.queue("/api/tags", FakeOllama::fixed(200, nlohmann::json{{"models", list}}.dump()));
    auto models = installed_models();
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->size(), 5000u);
}

// A redirect from the engine is its answer: nothing, least of all a transcript, goes to the
// address it names.
TEST_F(EngineClientTest, RedirectsAreNeverFollowed) {
    FakeOllama elsewhere;
    struct Case {
        const char* path;
        std::function<void(const std::string& status)> check;
    };
    const std::vector<Case> calls = {
        {"/api/generate",
         [this](const std::string& status) {
             auto text = run("the whole transcript");
             ASSERT_FALSE(text);
             EXPECT_EQ(text.error(), "The local model refused the request (" + status + ").");
         }},
        {"/api/pull",
         [](const std::string&) {
             auto pulled = pull_model("qwen", [](const PullProgress&) {});
             ASSERT_FALSE(pulled);
             EXPECT_EQ(pulled.error(), "Couldn't download qwen.");
         }},
        {"/api/tags",
         [](const std::string& status) {
             auto models = installed_models();
             ASSERT_FALSE(models);
             EXPECT_EQ(models.error(), "The local model refused the request (" + status + ").");
         }},
        {"/api/version", [](const std::string&) { EXPECT_FALSE(engine_status().running); }},
    };
    // Every redirect code is tried on every endpoint, each with a Location that points at the
    // second fake engine. Generate and the model list report it as a refusal with the status. Pull
    // gives its generic text, and the version call reports not running.
    const std::vector<std::pair<int, std::string>> redirects = {
        {301, "301 Moved Permanently"}, {302, "302 Found"}, {303, "303 See Other"},
        {307, "307 Temporary Redirect"}, {308, "308 Permanent Redirect"}};
    for (const auto& [code, status] : redirects) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.path) + " " + status);
            FakeOllama::Answer moved = FakeOllama::fixed(code, "");
            moved.headers = {{"Location", elsewhere.base_url() + call.path}};
            engine.queue(call.path, moved);
            call.check(status);
        }
    }
    // The second engine received no request at all, so no redirect was followed.
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(EngineClientTest, InstalledModelsKeepsTheEngineOrderAndSkipsBadEntries) {
    // Entries without a size, or without a string name, and non-objects are dropped. An empty name
    // is kept. A fractional, negative or null size becomes 0, and the engine order is kept.
    engine.queue("/api/tags", FakeOllama::fixed(200, R"({"models":[
        {"name":"b:7b","size":4000000000},
        {"name":"","size":1},
        {"name":"float","size":1.5},
        {"name":"negative","size":-3},
        {"name":"no size"},
        {"size":5},
        {"name":7,"size":5},
        "text",
        {"name":"a","size":null,"extra":true}]})"));
    auto models = installed_models();
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(*models, (std::vector<InstalledModel>{{"b:7b", 4000000000}, {"", 1}, {"float", 0}, {"negative", 0}, {"a", 0}}));
    EXPECT_EQ(engine.requests("/api/tags").at(0).method, "GET");

    // The status is not looked at; a body that is no list gives none.
    for (const auto& body : {R"({"error":"busy"})", R"({"models":{}})", "[]"}) {
        // Even a 500 status with a JSON body gives an empty list, not an error, when "models" is
        // not an array.
        engine.queue("/api/tags", FakeOllama::fixed(500, body));
        auto none = installed_models();
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty()) << body;
    }
    // A body that is not JSON is the one case here that gives an error.
    engine.queue("/api/tags", FakeOllama::fixed(200, "<html>"));
    auto not_json = installed_models();
    ASSERT_FALSE(not_json);
    EXPECT_FALSE(not_json.error().empty());
}

TEST_F(EngineClientTest, PullReportsEveryJsonLineAndNeedsSuccess) {
    // The one line that is not JSON is skipped, while "{}" and "42" are reported with pct 0.
    // completed/total is not capped (150 of 100 gives 150), and total 0 gives 0. Only "success"
    // sets done, and lines after it are not read.
    engine.queue("/api/pull", FakeOllama::lines({
                                  R"({"status":"pulling manifest"})",
                                  R"({"status":"pulling","total":200,"completed":50})",
                                  "not json",
                                  R"({"status":"pulling","total":0,"completed":50})",
                                  R"({"status":"pulling","total":100,"completed":150})",
                                  R"({"total":3,"completed":18446744073709551615})",
                                  "{}",
                                  "42",
                                  R"({"status":"success"})",
                                  R"({"status":"after"})",
                              }));
    std::vector<std::pair<std::uint32_t, bool>> seen;
    auto pulled = pull_model("qwen", [&](const PullProgress& p) { seen.emplace_back(p.pct, p.done); });
    ASSERT_TRUE(pulled) << pulled.error();
    // 18446744073709551615 × 100 saturates before the division by 3.
    const auto saturated = static_cast<std::uint32_t>(18446744073709551615ull / 3);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{
                        {0, false}, {25, false}, {0, false}, {150, false}, {saturated, false}, {0, false}, {0, false}, {0, true}}));
    // The pull body carries only the name and stream: true.
    EXPECT_EQ(engine.requests("/api/pull").at(0).body, R"({"name":"qwen","stream":true})");
}

TEST_F(EngineClientTest, PullFailures) {
    FakeOllama::Answer cut = FakeOllama::pull({{10, 100}}, false);
    cut.break_off = true;
    // A refusal, a stream without a success line and a cut stream all give the generic text; an
    // error line gives its own.
    const std::vector<FailureCase> cases = {
        {"refused", FakeOllama::fixed(404, R"({"error":"not found"})"), "Couldn't download qwen."},
        {"no success line", FakeOllama::pull({{10, 100}, {100, 100}}, false), "Couldn't download qwen."},
        {"cut half-way", cut, "Couldn't download qwen."},
        {"an error line", FakeOllama::lines({R"({"status":"pulling manifest"})", R"({"error":"pull model manifest: file does not exist"})"}),
         "pull model manifest: file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.queue("/api/pull", c.answer);
        auto pulled = pull_model("qwen", [](const PullProgress&) {});
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error(), c.error);
    }
}

TEST_F(EngineClientTest, StatusReadsTheVersionWhenThereIsOne) {
    // The fake engine's default version answer is read as running, with its version string.
    auto status = engine_status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.version, "0.0.0-fake");

    // A body that is not JSON, or a version that is not a string, still counts as running, but
    // with an empty version.
    engine.queue("/api/version", FakeOllama::fixed(200, "ok", "text/plain"));
    status = engine_status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.version, "");

    engine.queue("/api/version", FakeOllama::fixed(200, R"({"version":3})"));
    EXPECT_EQ(engine_status().version, "");

    // A status that is not success counts as not running, even when the body names a version.
    engine.queue("/api/version", FakeOllama::fixed(404, R"({"version":"1"})"));
    status = engine_status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.version, "");
}

}  // namespace
}  // namespace pallorin::test

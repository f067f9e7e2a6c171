// Times meeting notes as the window sees them: a fake engine streams 2,000 tokens at a fixed
// pace to pallorin-harness running summarize_meeting, and each token's delay is taken from the
// moment the server handed it to the connection to the moment its summary-token line arrived on
// the harness's output. The reference is a plain libcurl client reading the same stream in this
// process. Also the harness's CPU time per token, and the time to cut a 3-hour transcript and
// build its request bodies. Prints `name: value unit` lines.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/tests/support/fake_ollama.hpp"
#include "common/testing/temp_folder.hpp"
#include "core/library.hpp"
#include "core/settings.hpp"
#include "engine/engine_client.hpp"
#include "engine/prompts.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

using namespace pallorin;
using Clock = std::chrono::steady_clock;
using testing::FakeOllama;

// 2,000 tokens at a 3 ms pace keep the stream going for at least six seconds.
constexpr std::size_t kTokens = 2000;
constexpr std::chrono::milliseconds kPace{3};
constexpr std::size_t kTranscriptChars = 200000;  // about three hours of speech
// Each timed step is run 50 times and its median is reported.
constexpr int kSplitRuns = 50;

void print(const std::string& name, double value, const char* unit) { std::printf("%s: %.4f %s\n", name.c_str(), value, unit); }

// Token texts that differ, as a model's pieces would.
std::vector<std::string> make_tokens() {
    std::vector<std::string> tokens;
    // The tokens run from " word0" to " word1999", so each one differs.
    for (std::size_t i = 0; i < kTokens; ++i) tokens.push_back(" word" + std::to_string(i));
    return tokens;
}

// A stream whose send times are kept, one per token (the closing line is not timed).
struct TimedStream {
    FakeOllama::Answer answer;
    // The send times are held through a shared_ptr, so the callback stored in the answer writes
    // into the same vector this struct reads later. The extra slot is for index kTokens.
    std::shared_ptr<std::vector<Clock::time_point>> sent = std::make_shared<std::vector<Clock::time_point>>(kTokens + 1);
};

TimedStream timed_stream() {
    TimedStream stream;
    stream.answer = FakeOllama::generation(make_tokens(), kPace);
    auto sent = stream.sent;
    // The shared_ptr is captured by value, so the vector stays alive however long the answer is
    // kept.
    stream.answer.on_piece_sent = [sent](std::size_t index) { (*sent)[index] = Clock::now(); };
    return stream;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The index is round(fraction × (n − 1)). For n = 2000, 0.99 gives 1979.01 + 0.5, which
    // truncates to 1979. The median gives 999.5 + 0.5 = index 1000. Values arrive by copy, so
    // sorting leaves the caller's vector untouched.
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 of /proc/<pid>/stat are user and system time in clock ticks. Dividing by
    // _SC_CLK_TCK turns them into seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// --- The harness road. ---

std::string seed_meeting(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    // Opening the library needs the data folder, which is why it is created first.
    auto library = open_library(data_dir);
    if (!library) throw std::runtime_error("library: " + library.error());
    Meeting meeting;
    meeting.id = new_meeting_id();
    meeting.created_ms = 1767225600000;
    meeting.wav_path = (data_dir / "recordings" / "bench.wav").string();
    meeting.duration_ms = 600000;
    meeting.transcript = "[mic] Let us plan the release.\n[system] Friday works for us.";
    meeting.language = "en";
    meeting.status = kStatusTranscribed;
    if (auto stored = store_new_meeting(*library, meeting); !stored) throw std::runtime_error(stored.error());
    Settings settings = default_settings();
    // Summaries are switched on and a model name is set before summarize_meeting is sent.
    settings.summaries = true;
    settings.llm_model = "bench-model";
    if (auto saved = save_settings(data_dir, settings); !saved) throw std::runtime_error(saved.error());
    return meeting.id;
}

struct HarnessRun {
    std::vector<double> delays_ms;
    double cpu_per_token_us = 0;
};

HarnessRun run_harness(const std::string& program, const std::filesystem::path& home, const std::string& id,
                       const FakeOllama& engine, const TimedStream& stream) {
    SpawnOptions options;
    options.argv = {program};
    // XDG_DATA_HOME and PALLORIN_OLLAMA_URL are replaced, pointing the harness at the seeded home
    // and at the fake engine.
    std::vector<std::string> env;
    for (auto& entry : env_snapshot())
        if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("PALLORIN_OLLAMA_URL=")) env.push_back(entry);
    env.push_back("XDG_DATA_HOME=" + home.string());
    env.push_back("PALLORIN_OLLAMA_URL=" + engine.base_url());
    options.env = env;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("harness: " + child.error());

    // Let the harness finish its start before its CPU time is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The CPU time from here to the answer covers the whole request, and all of it is counted as
    // per-token cost below.
    const double cpu_before = cpu_seconds(child->pid());
    nlohmann::json request = {{"id", 1}, {"cmd", "summarize_meeting"}, {"args", {{"meetingId", id}}}};
    if (!write_all(child->stdin_fd().get(), request.dump() + "\n")) throw std::runtime_error("harness input");

    std::vector<Clock::time_point> received;
    std::string pending;
    char buffer[1 << 16];
    bool answered = false;
    while (!answered) {
        ssize_t got = ::read(child->stdout_fd().get(), buffer, sizeof buffer);
        if (got <= 0) throw std::runtime_error("harness ended early");
        // One timestamp covers every line in a read, so tokens that arrive together share an
        // arrival time.
        const auto now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            auto line = nlohmann::json::parse(pending.substr(start, end - start));
            if (line.contains("event")) {
                // Only summary-token events with done == false are counted. The closing done event
                // is not one of the 2,000 tokens.
                if (line["event"] == "summary-token" && line["payload"]["done"] == false) received.push_back(now);
            } else {
                // A line without "event" is the command's answer. It ends the loop, but only if ok
                // is true.
                if (line.value("ok", false) != true) throw std::runtime_error("summarize_meeting failed: " + line.dump());
                answered = true;
            }
        }
        // An unfinished line is kept for the next read.
        pending.erase(0, start);
    }
    const double cpu_after = cpu_seconds(child->pid());
    child->stdin_fd().reset();
    (void)child->wait();

    // The counts must match exactly, so the i-th arrival is paired with the i-th send below.
    if (received.size() != kTokens) throw std::runtime_error("expected one summary-token per token");
    HarnessRun run;
    for (std::size_t i = 0; i < kTokens; ++i)
        run.delays_ms.push_back(std::chrono::duration<double, std::milli>(received[i] - (*stream.sent)[i]).count());
    // The CPU seconds spent are divided by 2,000 and scaled to microseconds.
    run.cpu_per_token_us = (cpu_after - cpu_before) / kTokens * 1e6;
    return run;
}

// --- The reference: libcurl alone reading the same stream. ---

struct CurlReader {
    std::string pending;
    std::vector<Clock::time_point> lines;
};

std::size_t on_curl_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reader = *static_cast<CurlReader*>(user);
    const auto now = Clock::now();
    reader.pending.append(data, size * count);
    std::size_t start = 0;
    // Every complete line in this piece gets the piece's arrival time.
    for (std::size_t end; (end = reader.pending.find('\n', start)) != std::string::npos; start = end + 1)
        reader.lines.push_back(now);
    reader.pending.erase(0, start);
    // Returning the full size tells libcurl that all the bytes were taken.
    return size * count;
}

std::vector<double> run_curl(const FakeOllama& engine, const TimedStream& stream) {
    CURL* curl = curl_easy_init();
    CurlReader reader;
    const std::string url = engine.base_url() + "/api/generate";
    const std::string body = R"({"model":"bench-model","prompt":"p","stream":true})";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 8192L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_curl_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // At least kTokens lines are required because the closing line is counted too. Only the first
    // kTokens are paired with send times.
    if (code != CURLE_OK || reader.lines.size() < kTokens) throw std::runtime_error("curl reference failed");
    std::vector<double> delays;
    for (std::size_t i = 0; i < kTokens; ++i)
        delays.push_back(std::chrono::duration<double, std::milli>(reader.lines[i] - (*stream.sent)[i]).count());
    return delays;
}

// --- Cutting a long transcript. ---

std::string three_hour_transcript() {
    static const char* kWords[] = {"we", "should", "ship", "the", "release", "on", "friday", "after", "review",
                                   "budget", "numbers", "look", "fine", "reunión", "presupuesto", "maybe", "next",
                                   "week", "customer", "feedback"};
    // The fixed seed gives the same transcript on every run.
    std::mt19937 random(20260131);
    std::uniform_int_distribution<int> pick(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> length(8, 30);
    std::string text;
    bool mic = true;
    while (char_count(text) < kTranscriptChars) {
        // Lines alternate between [mic] and [system], each with 8 to 30 words.
        text += mic ? "[mic]" : "[system]";
        for (int i = length(random); i > 0; --i) text += std::string(" ") + kWords[pick(random)];
        text += '\n';
        mic = !mic;
    }
    return text;
}

// The requests of a long notes run: its parts, their prompts and their JSON bodies.
std::size_t prepare_requests(const std::string& transcript) {
    // The body sizes are summed, so the timed work has a result that gets used.
    std::size_t bytes = 0;
    auto parts = split_transcript(transcript);
    const std::string system(notes_system_prompt("en"));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // part_prompt is given the 1-based part number and the total number of parts.
        bytes += generation_request_body("bench-model", system, part_prompt(i + 1, parts.size(), parts[i])).size();
    }
    return bytes;
}

template <class Fn>
double median_ms(Fn&& fn) {
    std::vector<double> runs;
    for (int i = 0; i < kSplitRuns; ++i) {
        const auto start = Clock::now();
        fn();
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // With 50 runs, the median index is round(24.5 + 0.5) = 25, the 26th smallest run.
    return percentile(runs, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pallorin-bench-notes <pallorin-harness>\n");
        return 2;
    }
    try {
        // libcurl is set up globally before any easy handle is created.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        test_support::TempFolder home("pallorin-bench-notes");
        const std::string id = seed_meeting(home.path() / "com.pallorin.app");
        FakeOllama engine;

        // Each run gets a fresh TimedStream queued just before it, so the harness's send times and
        // curl's never mix.
        TimedStream harness_stream = timed_stream();
        engine.queue("/api/generate", harness_stream.answer);
        HarnessRun harness = run_harness(argv[1], home.path(), id, engine, harness_stream);

        TimedStream curl_stream = timed_stream();
        engine.queue("/api/generate", curl_stream.answer);
        std::vector<double> reference = run_curl(engine, curl_stream);

        print("notes_token_delay_median", percentile(harness.delays_ms, 0.5), "ms");
        print("notes_token_delay_p99", percentile(harness.delays_ms, 0.99), "ms");
        print("curl_token_delay_median", percentile(reference, 0.5), "ms");
        print("curl_token_delay_p99", percentile(reference, 0.99), "ms");
        print("notes_harness_cpu_per_token", harness.cpu_per_token_us, "us");

        const std::string transcript = three_hour_transcript();
        // sink collects each result and is checked at the end, so the timed work is always used.
        std::size_t sink = 0;
        print("notes_split_and_prepare_200k_chars", median_ms([&] { sink += prepare_requests(transcript); }), "ms");
        print("json_encode_200k_chars_once", median_ms([&] {
                  // The replace handler swaps invalid UTF-8 for a replacement character instead of
                  // throwing.
                  sink += nlohmann::json(transcript).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
              }),
              "ms");
        print("notes_parts_200k_chars", static_cast<double>(split_transcript(transcript).size()), "parts");
        if (sink == 0) return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "notes benchmark: %s\n", e.what());
        return 1;
    }
    return 0;
}

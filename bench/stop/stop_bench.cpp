// Times the Stop as a user feels it: from the recorder_stop line written to pallorin-harness
// until its answer is read, for test-tone recordings of both sources made by the real recorder,
// several of each length, all through one harness as one session of the program records them.
// Its part after the recorder has finished the file (the recorder's `stopped` report passed on
// to the answer) is the store: the flush, the library's commit, the note's removal.
// The reference, right after each stop and in the same folder: the fsync of a file of the
// recording's bytes just written, which is what flushing that recording costs on this disk.
// Prints `name: value unit` lines.
//
//   pallorin-bench-stop HARNESS RECORDER [SECONDS:RUNS ...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/temp_folder.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace {

using namespace pallorin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Length {
    double seconds;
    int runs;
};

// About four minutes in all: the stops of short recordings vary more, so they get more runs.
const std::vector<Length> kLengths = {{10.0, 5}, {60.0, 3}};
// One untimed recording first, so the recorder runs and every page of both programs is in.
constexpr auto kWarmUpRecording = 2s;
constexpr int kRoundTrips = 50;
constexpr auto kAnswerWait = 120s;
constexpr auto kEndWait = 30s;
constexpr const char* kRecorderEvent = "recorder-event";
constexpr const char* kReferenceName = "flush-reference.bin";
// Every download address, and the notes engine, at a closed loopback port: nothing leaves.
constexpr const char* kClosedAddress = "http://127.0.0.1:9";
constexpr const char* kAddressVariables[] = {"PALLORIN_MODEL_HUB_URL", "PALLORIN_SPEAKER_RELEASES_URL",
                                             "PALLORIN_SPEAKER_DOWNLOADS_URL", "PALLORIN_OLLAMA_URL"};

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::vector<std::string> harness_env(const fs::path& home, const std::string& recorder) {
    std::vector<std::pair<std::string, std::string>> set = {{"XDG_DATA_HOME", home.string()},
                                                            {"PALLORIN_RECORDER_BIN", recorder},
                                                            {"PALLORIN_TEST_TONE", "1"}};
    for (const char* name : kAddressVariables) set.emplace_back(name, kClosedAddress);
    // The fast tone would record faster than the clock and leave a backlog for the stop to write.
    std::vector<std::string> dropped = {"PALLORIN_TEST_TONE_FAST"};
    for (const auto& [name, value] : set) dropped.push_back(name);
    std::vector<std::string> env;
    for (auto& entry : env_snapshot()) {
        const auto name = entry.substr(0, entry.find('='));
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

// pallorin-harness kept running for the whole benchmark. Its output is read all along, level
// events included, so it never waits on a full pipe while it records.
class Harness {
public:
    Harness(const std::string& program, const std::vector<std::string>& env) {
        SpawnOptions options;
        options.argv = {program};
        options.env = env;
        options.pipe_stdin = true;
        options.pipe_stdout = true;
        options.pipe_stderr = true;
        auto child = ChildProcess::spawn(options);
        if (!child) throw std::runtime_error("the harness did not start: " + child.error());
        child_.emplace(std::move(*child));
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    // Closing its input ends the harness, which stops a recording still running.
    ~Harness() {
        child_->stdin_fd().reset();
        while (read_some(Clock::now() + kEndWait)) {
        }
        if (child_->stdout_fd()) child_->kill(SIGKILL);
        (void)child_->wait();
    }

    // Writes one command; answers the moment the line was written.
    Clock::time_point send(const std::string& cmd, const nlohmann::json& args) {
        const nlohmann::json request = {{"id", ++id_}, {"cmd", cmd}, {"args", args}};
        recording_stopped_.reset();
        const auto written = Clock::now();
        if (!write_all(child_->stdin_fd().get(), request.dump() + "\n")) throw std::runtime_error("harness input closed");
        return written;
    }

    // The answer to the command sent last and the moment its line arrived; events on the way
    // are dropped, but for the moment the recorder's `stopped` came through.
    std::pair<nlohmann::json, Clock::time_point> answer() {
        const auto deadline = Clock::now() + kAnswerWait;
        while (true) {
            for (auto line = take_line(); line; line = take_line()) {
                auto value = nlohmann::json::parse(*line, nullptr, false);
                if (!value.is_object()) continue;
                if (value.contains("id") && value["id"] == id_) return {value, arrived_};
                if (value.value("event", "") == kRecorderEvent && value.contains("payload") &&
                    value["payload"].value("event", "") == "stopped") {
                    recording_stopped_ = arrived_;
                }
            }
            if (!read_some(deadline)) throw std::runtime_error("no answer from the harness; its errors: " + err_);
        }
    }

    // When the recorder's report that it finished the file reached us, while the last command
    // was answered. The harness passes it on before it stores the meeting.
    std::optional<Clock::time_point> recording_stopped() const { return recording_stopped_; }

    nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        send(cmd, args);
        return answer().first;
    }

    // Reads and drops output until then.
    void drain_until(Clock::time_point until) {
        while (Clock::now() < until) {
            if (!read_some(until) && !child_->stdout_fd()) throw std::runtime_error("the harness ended: " + err_);
        }
        while (take_line()) {
        }
    }

private:
    std::optional<std::string> take_line() {
        const auto end = out_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = out_.substr(0, end);
        out_.erase(0, end + 1);
        return line;
    }

    // Waits for output until the deadline; false when none came or the output ended.
    bool read_some(Clock::time_point deadline) {
        if (!child_->stdout_fd()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fds[2] = {{child_->stdout_fd().get(), POLLIN, 0}, {child_->stderr_fd().get(), POLLIN, 0}};
        const int count = child_->stderr_fd() ? 2 : 1;
        if (::poll(fds, count, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
        if (count == 2 && fds[1].revents != 0) read_into(child_->stderr_fd(), err_);
        if (fds[0].revents == 0) return true;
        if (!read_into(child_->stdout_fd(), out_)) return false;
        arrived_ = Clock::now();
        return true;
    }

    static bool read_into(UniqueFd& fd, std::string& into) {
        char buffer[1 << 16];
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) {
            fd.reset();
            return false;
        }
        into.append(buffer, static_cast<size_t>(got));
        return true;
    }

    std::optional<ChildProcess> child_;
    std::string out_;
    std::string err_;
    Clock::time_point arrived_;
    std::optional<Clock::time_point> recording_stopped_;
    int id_ = 0;
};

// Writes everything the file system holds dirty, so no run pays for what an earlier one left.
void settle_disk(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) throw std::runtime_error("syncfs failed on " + folder.string());
}

// Milliseconds an fsync of the file takes.
double fsync_ms(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error("cannot open " + path.string());
    const auto start = Clock::now();
    if (::fsync(fd.get()) != 0) throw std::runtime_error("fsync failed on " + path.string());
    return ms_between(start, Clock::now());
}

// Milliseconds the fsync of a fresh copy of the recording's bytes takes, in the same folder.
double reference_flush_ms(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path copy = wav.parent_path() / kReferenceName;
    UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) throw std::runtime_error("cannot create " + copy.string());
    if (!write_all(fd.get(), bytes)) throw std::runtime_error("cannot write " + copy.string());
    const auto start = Clock::now();
    if (::fsync(fd.get()) != 0) throw std::runtime_error("fsync failed on " + copy.string());
    const double ms = ms_between(start, Clock::now());
    fd.reset();
    fs::remove(copy);
    return ms;
}

struct StopRun {
    double stop_ms = 0;
    double store_ms = 0;  // the part after the recorder finished its file
    double reference_ms = 0;
    // The recording's own fsync after the answer: next to nothing when the stop flushed it,
    // else what the stop left to the disk.
    double left_ms = 0;
    double recorded_s = 0;
    double megabytes = 0;
};

// Starts a recording of both sources and lets it run for `length`.
fs::path record(Harness& harness, std::chrono::duration<double> length) {
    const auto started = harness.call("recorder_start", {{"sources", nlohmann::json::array({"mic", "system"})}});
    if (started.value("ok", false) != true) throw std::runtime_error("recorder_start failed: " + started.dump());
    harness.drain_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(length));
    return started["value"].get<std::string>();
}

StopRun stop_run(Harness& harness, const fs::path& data_dir, double seconds) {
    settle_disk(data_dir);
    const fs::path wav = record(harness, std::chrono::duration<double>(seconds));
    const auto sent = harness.send("recorder_stop", nlohmann::json::object());
    const auto [stopped, answered] = harness.answer();
    if (stopped.value("ok", false) != true) throw std::runtime_error("recorder_stop failed: " + stopped.dump());
    StopRun run;
    const auto finished = harness.recording_stopped();
    if (!finished) throw std::runtime_error("the recorder's stopped report never came through");
    run.stop_ms = ms_between(sent, answered);
    run.store_ms = ms_between(*finished, answered);
    run.recorded_s = stopped["value"]["durationMs"].get<double>() / 1000.0;
    run.megabytes = static_cast<double>(fs::file_size(wav)) / 1e6;
    // Also keeps a stop that left the recording unwritten from handing that writing to the
    // reference.
    run.left_ms = fsync_ms(wav);
    run.reference_ms = reference_flush_ms(wav);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

void print_spread(const std::string& name, const std::vector<double>& values, const char* unit) {
    print(name + "_median", median(values), unit);
    print(name + "_min", *std::min_element(values.begin(), values.end()), unit);
    print(name + "_max", *std::max_element(values.begin(), values.end()), unit);
}

void bench_length(Harness& harness, const fs::path& data_dir, const Length& length) {
    const std::string prefix = "stop_" + std::to_string(static_cast<int>(length.seconds)) + "s_";
    std::vector<double> stops, stores, flushes, lefts, recorded, sizes;
    for (int i = 1; i <= length.runs; ++i) {
        const StopRun run = stop_run(harness, data_dir, length.seconds);
        const std::string run_prefix = prefix + "run" + std::to_string(i) + "_";
        print(run_prefix + "harness_stop", run.stop_ms, "ms");
        print(run_prefix + "harness_store", run.store_ms, "ms");
        print(run_prefix + "fsync_same_size", run.reference_ms, "ms");
        print(run_prefix + "fsync_recording_after_answer", run.left_ms, "ms");
        stops.push_back(run.stop_ms);
        stores.push_back(run.store_ms);
        flushes.push_back(run.reference_ms);
        lefts.push_back(run.left_ms);
        recorded.push_back(run.recorded_s);
        sizes.push_back(run.megabytes);
    }
    std::printf("%sruns: %d runs\n", prefix.c_str(), length.runs);
    print(prefix + "recorded_median", median(recorded), "s");
    print(prefix + "file_size_median", median(sizes), "MB");
    print_spread(prefix + "harness_stop", stops, "ms");
    print_spread(prefix + "harness_store", stores, "ms");
    print_spread(prefix + "fsync_same_size", flushes, "ms");
    print_spread(prefix + "fsync_recording_after_answer", lefts, "ms");
    print(prefix + "fsync_share_of_stop", median(flushes) / median(stops) * 100.0, "%");
    print(prefix + "fsync_share_of_store", median(flushes) / median(stores) * 100.0, "%");
}

std::optional<std::vector<Length>> lengths_from(int argc, char** argv) {
    if (argc == 3) return kLengths;
    std::vector<Length> lengths;
    for (int i = 3; i < argc; ++i) {
        Length length{};
        if (std::sscanf(argv[i], "%lf:%d", &length.seconds, &length.runs) != 2 || length.seconds <= 0 || length.runs < 1) {
            return std::nullopt;
        }
        lengths.push_back(length);
    }
    return lengths;
}

}  // namespace

int main(int argc, char** argv) {
    const auto lengths = argc >= 3 ? lengths_from(argc, argv) : std::nullopt;
    if (!lengths) {
        std::fprintf(stderr, "usage: %s HARNESS RECORDER [SECONDS:RUNS ...]\n", argv[0]);
        return 2;
    }
    try {
        const pallorin::test_support::TempFolder home("pallorin-bench-stop");
        const fs::path data_dir = home / "com.pallorin.app";
        Harness harness(argv[1], harness_env(home.path(), argv[2]));
        (void)record(harness, kWarmUpRecording);
        if (const auto stopped = harness.call("recorder_stop"); stopped.value("ok", false) != true) {
            throw std::runtime_error("recorder_stop failed: " + stopped.dump());
        }
        std::vector<double> trips;
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto sent = harness.send("no_such_command", nlohmann::json::object());
            trips.push_back(ms_between(sent, harness.answer().second));
        }
        print("harness_round_trip_median", median(trips), "ms");
        for (const Length& length : *lengths) bench_length(harness, data_dir, length);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pallorin-bench-stop: %s\n", error.what());
        return 1;
    }
    return 0;
}

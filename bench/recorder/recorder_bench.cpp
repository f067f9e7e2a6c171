// Records the microphone and the speakers with pallorin-recorder and, over the same stretch, the
// same two sources with two parecord processes, against a private PulseAudio daemon and then
// against PipeWire's pulse server, several runs each. Each run measures the CPU time every
// process spent in one common window, after all three have been recording for a while, so start-up
// is left out of both sides alike; the ratio of a run compares figures taken side by side.
//
// parecord records in its own default format; the recorder in the one it must (32-bit float at
// the microphone's own rate and channels, 48 kHz stereo float from the speakers' monitor). Both
// ask for fragments of 20 ms, so both wake as often.
//
//   recorder-bench RECORDER SECONDS RUNS

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pulse_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pallorin::testing::PulseDaemon;
using pallorin::testing::SoundServer;

constexpr auto kEventWait = 60s;
// Every process records this long before the window opens: connections, first fragments and
// the servers' own start of the streams are over by then.
constexpr auto kWarmUp = 3s;
constexpr double kMicTone = 440.0;
constexpr double kSpeakerTone = 660.0;
constexpr const char* kSpeakerMonitor = "speakers.monitor";
constexpr const char* kReferenceLatencyMs = "20";
// The threads that serve the sound server's connection: the recorder's own loop thread, or
// libpulse's threaded main loop in a recorder built on it.
constexpr std::array<std::string_view, 2> kPulseThreadNames = {"pulse-io", "threaded-ml"};

// Nanoseconds one thread spent on a CPU (the first field of its schedstat).
std::uint64_t task_run_ns(const fs::path& task) {
    std::ifstream stat(task / "schedstat");
    std::uint64_t ns = 0;
    stat >> ns;
    return ns;
}

std::string task_name(const fs::path& task) {
    std::ifstream comm(task / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// CPU time of a process so far, all of its threads, and the part its libpulse threads spent.
struct CpuTime {
    std::uint64_t total_ns = 0;
    std::uint64_t pulse_ns = 0;

    CpuTime operator-(const CpuTime& earlier) const {
        return {total_ns - earlier.total_ns, pulse_ns - earlier.pulse_ns};
    }
    CpuTime operator+(const CpuTime& other) const {
        return {total_ns + other.total_ns, pulse_ns + other.pulse_ns};
    }
};

CpuTime cpu_time_of(pid_t pid) {
    CpuTime time;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::uint64_t ns = task_run_ns(task.path());
        time.total_ns += ns;
        const std::string name = task_name(task.path());
        if (std::find(kPulseThreadNames.begin(), kPulseThreadNames.end(), name) != kPulseThreadNames.end()) {
            time.pulse_ns += ns;
        }
    }
    return time;
}

double share_of_one_core(std::uint64_t ns, double seconds) { return static_cast<double>(ns) / 1e9 / seconds * 100.0; }

// Reads the recorder's event lines on a thread; the main thread waits for one kind at a time.
class EventReader {
public:
    explicit EventReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~EventReader() { thread_.join(); }

    // The first event of one of the kinds (levels aside), waiting at most kEventWait.
    std::optional<nlohmann::json> wait_for(const std::vector<std::string>& kinds) {
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        changed_.wait_until(lock, Clock::now() + kEventWait, [&] {
            for (const auto& e : events_) {
                if (std::find(kinds.begin(), kinds.end(), e["event"]) != kinds.end()) {
                    found = e;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    int levels() {
        std::lock_guard lock(mutex_);
        return levels_;
    }

private:
    void run() {
        std::string buffered;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            buffered.append(buffer, static_cast<std::size_t>(n));
            for (auto nl = buffered.find('\n'); nl != std::string::npos; nl = buffered.find('\n')) {
                auto event = nlohmann::json::parse(buffered.substr(0, nl), nullptr, false);
                buffered.erase(0, nl + 1);
                std::lock_guard lock(mutex_);
                if (event.is_discarded()) continue;
                if (event["event"] == "level") ++levels_;
                else events_.push_back(std::move(event));
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    int levels_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

void send(int fd, const std::string& line) {
    const std::string data = line + "\n";
    if (write(fd, data.data(), data.size()) < 0) std::perror("write");
}

struct RunFigures {
    double seconds = 0.0;         // the window
    CpuTime recorder;             // in the window
    CpuTime pair;                 // both parecord processes, in the window
    int levels = 0;               // level events over the whole recording
    double recorded_seconds = 0;  // the recording's duration as the recorder reports it

    double ratio() const {
        return pair.total_ns == 0 ? 0.0 : static_cast<double>(recorder.total_ns) / static_cast<double>(pair.total_ns);
    }
};

// One run: the recorder starts recording both sources, the parecord pair starts beside it, and
// after the warm-up every process's CPU time is read at the window's two ends.
std::optional<RunFigures> run_once(const std::string& recorder, const std::vector<std::string>& env,
                                   const fs::path& out_dir, int run, double seconds) {
    using pallorin::testing::ChildSet;
    using pallorin::testing::spawn_program;

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    ChildSet recorder_child;
    const pid_t recorder_pid = recorder_child.add(spawn_program({recorder}, env, {.in = in[0], .out = out[1]}));
    close(in[0]);
    close(out[1]);
    RunFigures figures;
    {
        EventReader events(out[0]);
        // Closing its input ends the recorder, and with it the reader thread.
        struct EndRecorder {
            int fd;
            ~EndRecorder() { close(fd); }
        } end_recorder{in[1]};

        if (!events.wait_for({"ready"})) return std::nullopt;
        const std::string tag = std::to_string(run);
        const nlohmann::json start{{"cmd", "rec_start"},
                                   {"sources", {"mic", "system"}},
                                   {"out_path", (out_dir / ("recorder-" + tag + ".wav")).string()}};
        send(in[1], start.dump());
        const auto started = events.wait_for({"started", "error"});
        if (!started || (*started)["event"] != "started") {
            std::fprintf(stderr, "the recorder didn't start: %s\n", started ? started->dump().c_str() : "no answer");
            return std::nullopt;
        }
        ChildSet references;
        const std::string latency = std::string("--latency-msec=") + kReferenceLatencyMs;
        const pid_t mic_ref = references.add(spawn_program(
            {"parecord", std::string("--device=") + PulseDaemon::kMic, latency, (out_dir / ("mic-" + tag + ".wav")).string()},
            env));
        const pid_t system_ref = references.add(spawn_program(
            {"parecord", std::string("--device=") + kSpeakerMonitor, latency, (out_dir / ("system-" + tag + ".wav")).string()},
            env));
        std::this_thread::sleep_for(kWarmUp);

        const auto opened = Clock::now();
        const CpuTime recorder_before = cpu_time_of(recorder_pid);
        const CpuTime pair_before = cpu_time_of(mic_ref) + cpu_time_of(system_ref);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const CpuTime recorder_after = cpu_time_of(recorder_pid);
        const CpuTime pair_after = cpu_time_of(mic_ref) + cpu_time_of(system_ref);
        figures.seconds = std::chrono::duration<double>(Clock::now() - opened).count();
        figures.recorder = recorder_after - recorder_before;
        figures.pair = pair_after - pair_before;

        send(in[1], R"({"cmd":"rec_stop"})");
        const auto stopped = events.wait_for({"stopped", "error"});
        if (!stopped || (*stopped)["event"] != "stopped") {
            std::fprintf(stderr, "the recorder didn't stop: %s\n", stopped ? stopped->dump().c_str() : "no answer");
            return std::nullopt;
        }
        figures.recorded_seconds = (*stopped)["duration_ms"].get<double>() / 1000.0;
        figures.levels = events.levels();
        // parecord finishes its file on SIGINT.
        for (const pid_t pid : {mic_ref, system_ref}) {
            kill(pid, SIGINT);
            pallorin::testing::wait_child(pid, 5s);
            references.forget(pid);
        }
    }
    close(out[0]);
    if (!pallorin::testing::wait_child(recorder_pid, 10s)) return std::nullopt;
    recorder_child.forget(recorder_pid);
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

bool bench_server(SoundServer server, const std::string& recorder, double seconds, int runs) {
    const std::string name = server == SoundServer::PulseAudio ? "pulseaudio" : "pipewire";
    PulseDaemon daemon({.server = server});
    const std::vector<std::string> env = pallorin::testing::environment_with(daemon.client_env());
    const double tone_seconds = runs * (seconds + 15.0) + 30.0;
    daemon.play(PulseDaemon::kMicSink, kMicTone, tone_seconds);
    daemon.play(PulseDaemon::kSpeakers, kSpeakerTone, tone_seconds);
    pallorin::test_support::TempFolder out_dir("pallorin-recorder-bench");

    std::vector<double> ratios, ours, pairs;
    for (int run = 1; run <= runs; ++run) {
        const auto figures = run_once(recorder, env, out_dir.path(), run, seconds);
        if (!figures) {
            std::fprintf(stderr, "%s run %d failed\n", name.c_str(), run);
            return false;
        }
        const double ours_share = share_of_one_core(figures->recorder.total_ns, figures->seconds);
        const double pair_share = share_of_one_core(figures->pair.total_ns, figures->seconds);
        const std::string prefix = name + "_run" + std::to_string(run) + "_";
        std::printf("%swindow: %.2f s\n", prefix.c_str(), figures->seconds);
        std::printf("%srecorded_seconds: %.2f s\n", prefix.c_str(), figures->recorded_seconds);
        std::printf("%slevel_events_per_second: %.1f /s\n", prefix.c_str(), figures->levels / figures->recorded_seconds);
        std::printf("%srecorder_cpu_share_of_one_core: %.3f %%\n", prefix.c_str(), ours_share);
        std::printf("%srecorder_pulse_threads_cpu_share_of_one_core: %.3f %%\n", prefix.c_str(),
                    share_of_one_core(figures->recorder.pulse_ns, figures->seconds));
        std::printf("%sparecord_pair_cpu_share_of_one_core: %.3f %%\n", prefix.c_str(), pair_share);
        std::printf("%srecorder_cpu_vs_parecord_pair: %.3f x\n", prefix.c_str(), figures->ratio());
        std::fflush(stdout);
        ratios.push_back(figures->ratio());
        ours.push_back(ours_share);
        pairs.push_back(pair_share);
    }
    std::printf("%s_median_recorder_cpu_share_of_one_core: %.3f %%\n", name.c_str(), median(ours));
    std::printf("%s_median_parecord_pair_cpu_share_of_one_core: %.3f %%\n", name.c_str(), median(pairs));
    std::printf("%s_median_recorder_cpu_vs_parecord_pair: %.3f x\n", name.c_str(), median(ratios));
    std::printf("%s_highest_recorder_cpu_vs_parecord_pair: %.3f x\n", name.c_str(),
                *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RECORDER SECONDS RUNS\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string recorder = argv[1];
    const double seconds = std::stod(argv[2]);
    const int runs = std::stoi(argv[3]);
    std::printf("parecord_latency: %s ms\n", kReferenceLatencyMs);
    bool ok = true;
    for (const SoundServer server : {SoundServer::PulseAudio, SoundServer::PipeWire}) {
        try {
            ok = bench_server(server, recorder, seconds, runs) && ok;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", pallorin::testing::server_name(server), error.what());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

// Records both sources with pallorin-recorder and, over the same stretch, the same two sources
// with two parecord processes; prints CPU seconds per recorded second and peak resident memory
// of each. Expects the environment to point at a sound server whose default source is the
// microphone and whose default sink's monitor is "speakers.monitor" (bench/recorder/run makes one).
//
//   recorder-bench RECORDER OUT_DIR SECONDS

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kEventWait = 60s;
constexpr const char* kMicSource = "mic";
constexpr const char* kSpeakerMonitor = "speakers.monitor";
// parecord asks for fragments of the same length as the recorder does, so both wake as often.
constexpr const char* kReferenceLatencyMs = "20";

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (rc != 0) {
        std::fprintf(stderr, "couldn't start %s\n", argv[0].c_str());
        std::exit(1);
    }
    return pid;
}

struct Usage {
    double cpu_seconds = 0.0;
    double peak_rss_mib = 0.0;
};

// User + system CPU seconds from a /proc stat file.
double cpu_seconds_of(const std::string& stat_path) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the threads libpulse runs (its threaded main loops): the capture itself.
double capture_thread_seconds(pid_t pid) {
    double total = 0.0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "threaded-ml") total += cpu_seconds_of((task.path() / "stat").string());
    }
    return total;
}

// User + system CPU time and VmHWM of a live process.
Usage usage_of(pid_t pid) {
    Usage usage;
    usage.cpu_seconds = cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat");
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) usage.peak_rss_mib = std::stod(line.substr(6)) / 1024.0;
    }
    return usage;
}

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
                for (const auto& kind : kinds) {
                    if (e["event"] == kind) {
                        found = e;
                        return true;
                    }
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

void reap(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RECORDER OUT_DIR SECONDS\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string recorder = argv[1];
    const std::string out_dir = argv[2];
    const double seconds = std::stod(argv[3]);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 1;
    const pid_t recorder_pid = spawn({recorder}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    int status = 1;
    {
        EventReader events(out[0]);
        // Closing its input ends the recorder, and with it the reader thread.
        struct EndRecorder {
            int fd;
            pid_t pid;
            ~EndRecorder() {
                close(fd);
                reap(pid);
            }
        } end_recorder{in[1], recorder_pid};

        if (!events.wait_for({"ready"})) return 1;
        nlohmann::json start{{"cmd", "rec_start"}, {"sources", {"mic", "system"}}, {"out_path", out_dir + "/bench.wav"}};
        send(in[1], start.dump());
        const auto started = events.wait_for({"started", "error"});
        if (!started || (*started)["event"] != "started") {
            std::fprintf(stderr, "the recorder didn't start: %s\n", started ? started->dump().c_str() : "no answer");
            return 1;
        }
        const auto reference_start = Clock::now();
        const pid_t mic_ref = spawn({"parecord", std::string("--device=") + kMicSource,
                                     std::string("--latency-msec=") + kReferenceLatencyMs, out_dir + "/mic-ref.wav"},
                                    -1, -1);
        const pid_t system_ref = spawn({"parecord", std::string("--device=") + kSpeakerMonitor,
                                        std::string("--latency-msec=") + kReferenceLatencyMs, out_dir + "/system-ref.wav"},
                                       -1, -1);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

        // The capture threads end with the recording, so they are read before it stops.
        const double capture_seconds = capture_thread_seconds(recorder_pid);
        send(in[1], R"({"cmd":"rec_stop"})");
        const auto stopped = events.wait_for({"stopped"});
        const Usage ours = usage_of(recorder_pid);
        const Usage mic_usage = usage_of(mic_ref);
        const Usage system_usage = usage_of(system_ref);
        const double reference_seconds = std::chrono::duration<double>(Clock::now() - reference_start).count();
        kill(mic_ref, SIGINT);
        kill(system_ref, SIGINT);
        reap(mic_ref);
        reap(system_ref);

        if (!stopped) {
            std::fprintf(stderr, "the recorder didn't stop\n");
            return 1;
        }
        const double recorded = (*stopped)["duration_ms"].get<double>() / 1000.0;
        const double ours_per_second = ours.cpu_seconds / recorded;
        const double reference_per_second = (mic_usage.cpu_seconds + system_usage.cpu_seconds) / reference_seconds;
        std::printf("recorded_seconds: %.2f s\n", recorded);
        std::printf("recorder_level_events: %d count\n", events.levels());
        std::printf("recorder_cpu_per_recorded_second: %.5f s/s\n", ours_per_second);
        std::printf("recorder_cpu_share_of_one_core: %.3f %%\n", ours_per_second * 100.0);
        std::printf("recorder_capture_threads_cpu_share_of_one_core: %.3f %%\n", capture_seconds / recorded * 100.0);
        std::printf("parecord_latency: %s ms\n", kReferenceLatencyMs);
        std::printf("parecord_pair_cpu_per_recorded_second: %.5f s/s\n", reference_per_second);
        std::printf("parecord_pair_cpu_share_of_one_core: %.3f %%\n", reference_per_second * 100.0);
        if (reference_per_second > 0.0) {
            std::printf("recorder_cpu_vs_parecord_pair: %.2f x\n", ours_per_second / reference_per_second);
        }
        std::printf("recorder_peak_rss: %.2f MiB\n", ours.peak_rss_mib);
        std::printf("parecord_peak_rss_mic: %.2f MiB\n", mic_usage.peak_rss_mib);
        std::printf("parecord_peak_rss_system: %.2f MiB\n", system_usage.peak_rss_mib);
        status = 0;
    }
    close(out[0]);
    return status;
}

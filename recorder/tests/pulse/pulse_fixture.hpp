#pragma once
// A private sound server for tests, PulseAudio or PipeWire with its pulse server: its own
// runtime, home and config folders in a temporary folder, null sinks for the speakers and for a
// microphone (a remap source over the second sink's monitor), a tone to play into either, and
// ways to lose the microphone or refuse access. Both are set up through the same pactl commands.
//
// PulseAudio runs in per-user mode (-n --daemonize=no). As root it only prints "This program is
// not intended to be run as root (unless --system is specified)" and serves all the same, so no
// extra option is needed; HOME and XDG_RUNTIME_DIR point into the temporary folder so it never
// meets a real session's daemon. PipeWire needs a session bus, the graph daemon, wireplumber and
// pipewire-pulse (see start_pipewire). Every process is stopped by its pid in the destructor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "common/testing/scoped_env.hpp"
#include "common/testing/temp_folder.hpp"

extern char** environ;

namespace pallorin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with everything in it.
using TempDir = pallorin::test_support::TempFolder;

using EnvOverrides = std::map<std::string, std::string>;

// This process's environment with the overrides applied (an empty value removes the variable).
inline std::vector<std::string> environment_with(const EnvOverrides& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view line(*entry);
        const std::string name(line.substr(0, line.find('=')));
        if (!overrides.contains(name)) env.emplace_back(line);
    }
    for (const auto& [name, value] : overrides) {
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
}

struct SpawnFds {
    int in = -1, out = -1, err = -1;
};

// Starts a program (searched on PATH) with an argv array and an environment; no shell.
inline pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           SpawnFds fds = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, fds.in >= 0 ? fds.in : devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, fds.out >= 0 ? fds.out : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, fds.err >= 0 ? fds.err : devnull, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(devnull);
    if (rc != 0) throw std::runtime_error("couldn't start " + argv[0]);
    return pid;
}

// Waits for a child at most `timeout`; its exit status, or nothing when it is still running.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Ends a child: SIGTERM, then SIGKILL when it doesn't go within `grace`; always reaped.
inline void stop_child(pid_t pid, std::chrono::milliseconds grace = 5s) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_child(pid, grace)) return;
    kill(pid, SIGKILL);
    wait_child(pid, 10s);
}

// Child processes that end (SIGTERM, then SIGKILL) and are reaped when the owner goes, also
// when a constructor fails half-way.
class ChildSet {
public:
    ChildSet() = default;
    ChildSet(const ChildSet&) = delete;
    ChildSet& operator=(const ChildSet&) = delete;
    ~ChildSet() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_child(*it);
    }
    pid_t add(pid_t pid) {
        pids_.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        std::erase(pids_, pid);
        stop_child(pid);
    }
    // Forgets a child that was already reaped.
    void forget(pid_t pid) { std::erase(pids_, pid); }

private:
    std::vector<pid_t> pids_;
};

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a program to its end (bounded), capturing its standard output.
inline RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             std::chrono::milliseconds timeout = 20s) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn_program(argv, env, {.out = pipe_fds[1]});
    close(pipe_fds[1]);
    RunResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    const auto status = wait_child(pid, timeout);
    if (!status) {
        stop_child(pid);
        return result;
    }
    result.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The two sound servers a desktop runs that speak the PulseAudio protocol.
enum class SoundServer { PulseAudio, PipeWire };

inline const char* server_name(SoundServer server) {
    return server == SoundServer::PulseAudio ? "PulseAudio" : "PipeWire";
}

struct PulseDaemonOptions {
    SoundServer server = SoundServer::PulseAudio;
    bool speakers = true;    // null sink "speakers", the default sink
    bool microphone = true;  // null sink "micsink" + remap source "mic" over its monitor, the default source
    // The default source is the speakers' monitor, as a server without a microphone reports it;
    // a microphone, when there is one, is then found only by scanning.
    bool monitor_as_default_source = false;
    // Clients reach the server over TCP on 127.0.0.1 with a cookie it doesn't accept. (Over the
    // unix socket the server accepts any client of its own user, so refusal needs TCP.) Only
    // PulseAudio checks cookies; see refuses_access().
    bool refuse_access = false;
};

class PulseDaemon {
public:
    static constexpr const char* kSpeakers = "speakers";
    static constexpr const char* kMicSink = "micsink";
    static constexpr const char* kMic = "mic";

    // Whether the server can refuse a client: PipeWire's pulse server takes no cookie and
    // accepts every client that reaches it.
    static bool refuses_access(SoundServer server) { return server == SoundServer::PulseAudio; }

    explicit PulseDaemon(PulseDaemonOptions options = {}) : options_(options), dir_("pallorin-pulse") {
        for (const char* sub : {"runtime", "home", "home/.config"}) fs::create_directories(dir_.path() / sub);
        fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        if (options_.server == SoundServer::PipeWire) {
            if (options_.refuse_access) throw std::runtime_error("PipeWire's pulse server refuses no client");
            start_pipewire();
        } else {
            write_script();
            start_daemon();
        }
        if (options_.speakers) load_module({"module-null-sink", "sink_name=speakers",
                                                               "sink_properties=device.description=Speakers"});
        if (options_.microphone) {
            load_module({"module-null-sink", "sink_name=micsink",
                                            "sink_properties=device.description=MicWire"});
            mic_module_ = load_module({"module-remap-source", "source_name=mic", "master=micsink.monitor",
                                       "source_properties=device.description=TestMic"});
        }
        if (options_.server == SoundServer::PulseAudio) {
            if (options_.speakers) keep_running("speakers");
            if (options_.microphone) keep_running("micsink");
            wait_for_low_latency();
        }
        std::string sink, source;
        if (options_.speakers) pactl({"set-default-sink", sink = kSpeakers});
        if (options_.microphone) pactl({"set-default-source", source = kMic});
        if (options_.monitor_as_default_source && options_.speakers) {
            pactl({"set-default-source", source = "speakers.monitor"});
        }
        wait_for_defaults(sink, source);
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;
    ~PulseDaemon() = default;

    // The variables a client needs to reach this daemon (and only this one).
    EnvOverrides client_env() const {
        EnvOverrides env{{"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
                         {"HOME", (dir_.path() / "home").string()},
                         {"XDG_CONFIG_HOME", (dir_.path() / "home/.config").string()},
                         {"PULSE_SERVER", ""},
                         {"PULSE_COOKIE", ""}};
        if (options_.refuse_access) {
            env["PULSE_SERVER"] = "tcp:127.0.0.1:" + std::to_string(tcp_port_);
            env["PULSE_COOKIE"] = (dir_.path() / "client-cookie").string();
        }
        return env;
    }

    // Points this process's own libpulse clients at the daemon (for in-process tests; call it
    // while no client thread runs). The variables are put back when the daemon goes away.
    void apply_to_this_process() {
        for (const auto& [name, value] : client_env()) {
            if (value.empty()) applied_env_.unset(name);
            else applied_env_.set(name, value);
        }
    }

    std::vector<std::string> env() const { return environment_with(admin_env()); }

    SoundServer server() const { return options_.server; }

    // Runs pactl against the daemon over its open control socket.
    RunResult pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), "pactl");
        return run_program(args, env());
    }

    // Loses the microphone: its source goes away while streams record from it.
    void unload_microphone() {
        if (mic_module_ >= 0) pactl({"unload-module", std::to_string(mic_module_)});
        mic_module_ = -1;
    }

    // Writes a mono 16 kHz sine of amplitude 0.5 (made by sox) and returns its path.
    fs::path make_tone(double frequency, double seconds) const {
        const fs::path path = dir_.path() / ("tone-" + std::to_string(static_cast<int>(frequency)) + "-" +
                                             std::to_string(static_cast<int>(seconds * 1000)) + ".wav");
        if (fs::exists(path)) return path;
        const RunResult made = run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path.string(), "synth",
                                            std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.5"},
                                           env());
        if (made.status != 0) throw std::runtime_error("sox couldn't make the tone");
        return path;
    }

    // Plays a tone into a sink with paplay; it is stopped before the daemon, or by stop_player.
    pid_t play(const std::string& sink, double frequency, double seconds) {
        const fs::path tone = make_tone(frequency, seconds);
        return players_.add(spawn_program({"paplay", "--device=" + sink, tone.string()}, env()));
    }

    void stop_player(pid_t pid) { players_.stop(pid); }

    const fs::path& folder() const { return dir_.path(); }
    // The process that serves the PulseAudio protocol (under PipeWire, pipewire-pulse).
    pid_t pid() const { return daemon_pid_; }

private:
    EnvOverrides admin_env() const {
        const fs::path runtime = dir_.path() / "runtime";
        return {{"XDG_RUNTIME_DIR", runtime.string()},
                {"HOME", (dir_.path() / "home").string()},
                {"XDG_CONFIG_HOME", (dir_.path() / "home/.config").string()},
                {"XDG_STATE_HOME", (dir_.path() / "home/.local/state").string()},
                {"PIPEWIRE_RUNTIME_DIR", runtime.string()},
                {"PIPEWIRE_REMOTE", ""},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string()},
                {"PULSE_SERVER", ""},
                {"PULSE_COOKIE", ""},
                {"LC_ALL", "C"}};
    }

    std::string log_of(const std::string& log_name) const {
        std::ifstream log(dir_.path() / log_name);
        return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    }

    pid_t start_logged(const std::vector<std::string>& argv, const std::string& log_name) {
        const int log = open((dir_.path() / log_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = daemon_.add(spawn_program(argv, env(), {.out = log, .err = log}));
        close(log);
        return pid;
    }

    // Waits until `ready` holds, failing when the process ends or the time runs out.
    template <typename Ready>
    void wait_until_ready(pid_t pid, const std::string& what, const std::string& log_name, Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (wait_child(pid, 0ms)) {
                daemon_.forget(pid);
                throw std::runtime_error(what + " exited at start:\n" + log_of(log_name));
            }
            if (ready()) return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error(what + " didn't start");
    }

    // PipeWire as a desktop runs it, without systemd: a session bus of its own, the graph
    // daemon, the session manager (which links streams and keeps the defaults) and the pulse
    // server. Every socket lives in this folder's runtime folder. As root they serve all the
    // same; the real-time module only lowers the nice level, which root may do.
    void start_pipewire() {
        const fs::path runtime = dir_.path() / "runtime";
        const pid_t bus = start_logged({"dbus-daemon", "--session", "--address=unix:path=" + (runtime / "bus").string(),
                                        "--nofork", "--nopidfile"},
                                       "dbus.log");
        wait_until_ready(bus, "dbus-daemon", "dbus.log", [&] { return fs::exists(runtime / "bus"); });
        const pid_t graph = start_logged({"pipewire"}, "pipewire.log");
        wait_until_ready(graph, "pipewire", "pipewire.log", [&] { return fs::exists(runtime / "pipewire-0"); });
        start_logged({"wireplumber"}, "wireplumber.log");
        // pipewire-pulse gives up when its socket folder appears between its check and its mkdir,
        // as it may when a client asks meanwhile; made beforehand, it is simply used.
        fs::create_directories(runtime / "pulse");
        fs::permissions(runtime / "pulse", fs::perms::owner_all, fs::perm_options::replace);
        daemon_pid_ = start_logged({"pipewire-pulse"}, "pipewire-pulse.log");
        wait_until_ready(daemon_pid_, "pipewire-pulse", "pipewire-pulse.log", [&] { return pactl({"info"}).status == 0; });
    }

    // The server reports the defaults it was given (PipeWire's session manager applies them a
    // moment later). An empty name is not waited for.
    void wait_for_defaults(const std::string& sink, const std::string& source) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string info = pactl({"info"}).out;
            if ((sink.empty() || info.find("Default Sink: " + sink + "\n") != std::string::npos) &&
                (source.empty() || info.find("Default Source: " + source + "\n") != std::string::npos)) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("the server didn't take the default sink and source");
    }

    void write_script() {
        std::ofstream script(dir_.path() / "daemon.pa");
        // The unix socket serves the test's own pactl and paplay; refused clients come by TCP.
        script << "load-module module-native-protocol-unix auth-anonymous=1\n";
        if (options_.refuse_access) {
            std::mt19937 random(std::random_device{}());
            for (const char* name : {"server-cookie", "client-cookie"}) {
                std::ofstream cookie(dir_.path() / name, std::ios::binary);
                for (int i = 0; i < 256; ++i) cookie.put(static_cast<char>(random()));
            }
            tcp_port_ = free_loopback_port();
            script << "load-module module-native-protocol-tcp listen=127.0.0.1 port=" << tcp_port_
                   << " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" << (dir_.path() / "server-cookie").string()
                   << "\n";
        }
    }

    void start_daemon() {
        const int log = open((dir_.path() / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        daemon_pid_ = daemon_.add(spawn_program({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--high-priority=no", "--realtime=no", "--no-cpu-limit",
                                     "--log-target=stderr", "-F", (dir_.path() / "daemon.pa").string()},
                                    env(), {.err = log}));
        close(log);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (wait_child(daemon_pid_, 0ms)) {
                daemon_.forget(daemon_pid_);
                daemon_pid_ = -1;
                throw std::runtime_error("pulseaudio exited at start; see its log");
            }
            if (pactl({"info"}).status == 0) return;
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("pulseaudio didn't start");
    }

    // A null sink with no low-latency listener renders in blocks of 2 s, so a stream that joins
    // it waits up to 2 s for its first data. A listener asking for 20 ms keeps every sink
    // rendering in short blocks for the daemon's whole life, as a sound card would.
    void keep_running(const std::string& sink) {
        keepers_.add(spawn_program({"pacat", "--record", "--raw", "--latency-msec=20", "--device=" + sink + ".monitor"},
                                   env()));
    }

    // Short blocks have begun once the time to every sink's next render stays below 50 ms; a
    // sink still in a 2 s block can't show that twice in a row 100 ms apart.
    void wait_for_low_latency() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int settled_reads = 0;
        while (settled_reads < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            std::istringstream sinks(pactl({"list", "sinks"}).out);
            bool all_short = true;
            for (std::string line; std::getline(sinks, line);) {
                const auto at = line.find("Latency: ");
                if (at == std::string::npos) continue;
                all_short = all_short && std::stol(line.substr(at + 9)) < 50'000;
            }
            settled_reads = all_short ? settled_reads + 1 : 0;
        }
    }

    int load_module(std::vector<std::string> args) {
        args.insert(args.begin(), "load-module");
        const RunResult loaded = pactl(args);
        if (loaded.status != 0) throw std::runtime_error("couldn't load " + args[1]);
        return std::stoi(loaded.out);
    }

    PulseDaemonOptions options_;
    TempDir dir_;
    int tcp_port_ = 0;
    ChildSet daemon_;  // destroyed after the players and keepers, before the folder
    ChildSet keepers_;
    ChildSet players_;
    pid_t daemon_pid_ = -1;
    int mic_module_ = -1;
    test_support::ScopedProcessEnv applied_env_;
};

}  // namespace pallorin::testing

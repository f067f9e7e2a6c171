#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

// Killed children are gone within moments; the program's end waits at most this long for them
// before it goes on without them.
constexpr auto kChildrenGoneWait = 1s;
constexpr auto kChildrenGonePoll = 10ms;

// The groups of the children that end with the program, and whether it has begun to end.
struct ProgramChildren {
    std::mutex mutex;
    std::multiset<pid_t> groups;
    bool ending = false;
};

// Never destroyed: children may still be let go on detached threads while the program ends.
ProgramChildren& program_children() {
    static auto* children = new ProgramChildren;
    return *children;
}

std::string system_text(int error) { return os_error_text(error); }

// Whether a process of the group still runs. A zombie has ended: it only waits for its parent,
// which for an orphan may take a while, to reap it.
bool group_still_runs(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(it->path() / "stat");
        std::string stat;
        std::getline(file, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t process_group = 0;
        if (!(fields >> state >> parent >> process_group)) continue;
        if (process_group == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ProgramChildGroup& ProgramChildGroup::operator=(ProgramChildGroup&& other) noexcept {
    if (this != &other) {
        release();
        group_ = std::exchange(other.group_, -1);
    }
    return *this;
}

void ProgramChildGroup::release() {
    if (group_ <= 0) return;
    auto& children = program_children();
    std::lock_guard lock(children.mutex);
    if (auto found = children.groups.find(group_); found != children.groups.end()) children.groups.erase(found);
    group_ = -1;
}

void end_program_children() {
    auto& children = program_children();
    std::vector<pid_t> groups;
    {
        std::lock_guard lock(children.mutex);
        children.ending = true;
        groups.assign(children.groups.begin(), children.groups.end());
        for (pid_t group : groups) ::kill(-group, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + kChildrenGoneWait;
    for (pid_t group : groups) {
        while (group_still_runs(group) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kChildrenGonePoll);
        }
    }
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
    if (options.argv.empty()) return std::unexpected(system_text(EINVAL));

    std::optional<Pipe> in, out, err;
    for (auto [wanted, slot] : {std::pair{options.pipe_stdin, &in}, std::pair{options.pipe_stdout, &out},
                                std::pair{options.pipe_stderr, &err}}) {
        if (!wanted) continue;
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        *slot = std::move(*made);
    }

    SpawnSetup setup;
    // The child ends of the pipes are dup2'ed onto 0, 1 and 2 (dup2 clears close-on-exec);
    // every other descriptor of ours is close-on-exec and vanishes at exec.
    auto wire = [&](std::optional<Pipe>& pipe, int target, bool child_reads) {
        if (pipe) {
            int fd = child_reads ? pipe->read.get() : pipe->write.get();
            posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                             child_reads ? O_RDONLY : O_WRONLY, 0);
        }
    };
    wire(in, STDIN_FILENO, true);
    wire(out, STDOUT_FILENO, false);
    wire(err, STDERR_FILENO, false);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    const bool own_group = options.new_process_group || options.ends_with_program;
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> envp = options.env ? *options.env : env_snapshot();
    auto argv_c = c_strings(argv);
    auto envp_c = c_strings(envp);

    // Started and listed in one step, so the program's end cannot come in between.
    std::unique_lock<std::mutex> listing;
    if (options.ends_with_program) {
        listing = std::unique_lock(program_children().mutex);
        if (program_children().ending) return std::unexpected(system_text(ECANCELED));
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, argv_c.data(), envp_c.data());
    if (rc != 0) return std::unexpected(system_text(rc));

    ChildProcess child;
    child.pid_ = pid;
    if (own_group) child.group_ = pid;
    if (listing) {
        program_children().groups.insert(pid);
        child.ends_with_program_ = ProgramChildGroup(pid);
        listing.unlock();
    }
    if (in) child.stdin_ = std::move(in->write);
    if (out) child.stdout_ = std::move(out->read);
    if (err) child.stderr_ = std::move(err->read);
    return child;
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
    if (status_) return status_;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(system_text(errno));
    if (rc == 0) return std::optional<int>{};
    status_ = status;
    return status_;
}

std::expected<int, std::string> ChildProcess::wait() {
    if (status_) return *status_;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid_, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(system_text(errno));
    status_ = status;
    return status;
}

std::expected<bool, std::string> ChildProcess::has_ended() const {
    if (status_) return true;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(system_text(errno));
    return info.si_pid != 0;
}

bool ChildProcess::kill(int signal, bool whole_group) {
    if (whole_group && group_ > 0) return ::kill(-group_, signal) == 0;
    if (status_ || pid_ <= 0) return false;
    return ::kill(pid_, signal) == 0;
}

bool RunOutput::exited_ok() const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<int> RunOutput::exit_code() const {
    if (timed_out || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    auto path = env_get("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (true) {
        size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::expected<RunOutput, std::string> run_to_end(const SpawnOptions& options,
                                                 std::optional<std::chrono::milliseconds> timeout,
                                                 std::string_view input) {
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) return std::unexpected(spawned.error());
    ChildProcess& child = *spawned;

    if (child.stdin_fd()) {
        // Small inputs only: a large one would need polling the write end as well.
        (void)write_all(child.stdin_fd().get(), input);
        child.stdin_fd().reset();
    }

    RunOutput result;
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    std::array<char, 8192> buffer{};
    while (child.stdout_fd() || child.stderr_fd()) {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        std::array<std::pair<UniqueFd*, std::string*>, 2> slots{};
        if (child.stdout_fd()) {
            fds[count] = {child.stdout_fd().get(), POLLIN, 0};
            slots[count++] = {&child.stdout_fd(), &result.out};
        }
        if (child.stderr_fd()) {
            fds[count] = {child.stderr_fd().get(), POLLIN, 0};
            slots[count++] = {&child.stderr_fd(), &result.err};
        }
        int wait_ms = -1;
        if (timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                slots[i].second->append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                slots[i].first->reset();
            }
        }
    }

    if (result.timed_out) {
        child.kill(SIGKILL, true);
    } else if (timeout && !child.status_collected()) {
        // Pipes closed but the child may linger: keep the time-out for the wait too.
        while (true) {
            auto state = child.try_wait();
            if (!state || *state) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                child.kill(SIGKILL, true);
                break;
            }
            ::usleep(10'000);
        }
    }
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

}  // namespace pallorin

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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
// The child's exit code when it could not start the program (the start answers the error).
constexpr int kChildSetupFailed = 127;
// A child runs a few system calls on this stack before exec; the spawner thread little more.
constexpr std::size_t kChildStackBytes = 64 * 1024;
constexpr std::size_t kSpawnerStackBytes = 256 * 1024;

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

// What the child does between its start and exec, all worked out before it starts: the child
// shares the program's memory until exec, so it only makes system calls, never allocates, locks
// or touches what the program's other threads use.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    // The descriptors that become standard input, output and error; -1 for /dev/null.
    std::array<int, 3> streams{-1, -1, -1};
    const char* cwd = nullptr;  // null: the program's own
    bool own_group = false;
    bool parent_death_signal = true;
    pid_t parent = -1;
    // Set by the child when a step before exec, or exec itself, fails.
    int error = 0;
};

// The child's code is not instrumented: it runs on a stack of its own and never returns.
[[noreturn, gnu::no_sanitize("address", "undefined")]] void child_failed(ChildPlan& plan, int error) {
    plan.error = error;
    ::_exit(kChildSetupFailed);
}

[[gnu::no_sanitize("address", "undefined")]] int start_in_child(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    // A handler of the program must not run in the child before exec, where it would act on the
    // program's memory: each signal the program handles goes back to its default, as exec would
    // do. Ignored signals stay ignored, except SIGPIPE, which the program ignores for itself.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        if (::sigaction(signal_number, nullptr, &action) != 0) continue;
        const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        if (!handled && !(signal_number == SIGPIPE && action.sa_handler == SIG_IGN)) continue;
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        ::sigaction(signal_number, &by_default, nullptr);
    }
    // The ends of our pipes are close-on-exec; dup2 makes the copies on 0, 1 and 2 survive exec.
    for (int target = 0; target < 3; ++target) {
        int fd = plan.streams[target];
        if (fd == target) {
            if (::fcntl(fd, F_SETFD, 0) != 0) child_failed(plan, errno);
            continue;
        }
        if (fd >= 0) {
            if (::dup2(fd, target) < 0) child_failed(plan, errno);
            continue;
        }
        fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_failed(plan, errno);
        if (fd != target) {
            if (::dup2(fd, target) < 0) child_failed(plan, errno);
            ::close(fd);
        }
    }
    // Nothing else of the program's reaches the child, also what a library opened without
    // close-on-exec: a child that outlives the program must not keep its files, locks or pipes.
    ::close_range(3, ~0U, 0);
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_failed(plan, errno);
    if (plan.own_group && ::setpgid(0, 0) != 0) child_failed(plan, errno);
    if (plan.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan, errno);
        // The program may have died before the signal was asked for: then nobody sends it.
        if (::getppid() != plan.parent) ::_exit(kChildSetupFailed);
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    child_failed(plan, errno);
}

// One start handed to the spawner thread, and its outcome.
struct SpawnRequest {
    ChildPlan plan;
    bool ends_with_program = false;
    bool outlives_program = false;
    bool done = false;
    pid_t pid = -1;
    int error = 0;
};

// Starts every child. The system sends a child its parent-death signal when the thread that
// started it ends, not when the program ends, so children are started by this one thread, which
// lives as long as the program: a child started for a job lives on when the job's thread ends.
// The thread blocks every signal, and the child starts in the program's memory (no page tables
// are copied, however large the program), with the thread held until the child has called exec.
class Spawner {
public:
    // The spawner of this process: a process made by fork gets one of its own.
    static Spawner& get() {
        static std::mutex creating;
        static Spawner* current = nullptr;
        std::lock_guard lock(creating);
        if (current == nullptr || current->owner_ != ::getpid()) current = new Spawner;  // never destroyed
        return *current;
    }

    // Runs the request on the spawner thread and waits for its outcome.
    void run(SpawnRequest& request) {
        std::unique_lock lock(mutex_);
        if (!thread_started_) {
            if (int error = start_thread(); error != 0) {
                request.error = error;
                return;
            }
            thread_started_ = true;
        }
        queue_.push_back(&request);
        wake_.notify_one();
        finished_.wait(lock, [&] { return request.done; });
    }

private:
    Spawner() : owner_(::getpid()) {}

    int start_thread() {
        stack_ = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack_ == MAP_FAILED) return errno;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kSpawnerStackBytes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // Created with every signal blocked, so the thread inherits that mask from its start.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_t thread;
        const int error = pthread_create(&thread, &attributes, &Spawner::serve, this);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
        if (error != 0) {
            ::munmap(stack_, kChildStackBytes);
            stack_ = nullptr;
        }
        return error;
    }

    static void* serve(void* self) {
        auto& spawner = *static_cast<Spawner*>(self);
        for (;;) {
            SpawnRequest* request = nullptr;
            {
                std::unique_lock lock(spawner.mutex_);
                spawner.wake_.wait(lock, [&] { return !spawner.queue_.empty(); });
                request = spawner.queue_.front();
                spawner.queue_.pop_front();
            }
            try {
                spawner.start(*request);
            } catch (...) {
                // This thread must not end: every child it started would be killed with it.
                request->error = EAGAIN;
            }
            {
                std::lock_guard lock(spawner.mutex_);
                request->done = true;
            }
            spawner.finished_.notify_all();
        }
    }

    void start(SpawnRequest& request) {
        // Checked, started and listed in one step, so the program's exit cannot come in between.
        auto& children = program_children();
        std::lock_guard listing(children.mutex);
        if (children.ending && !request.outlives_program) {
            request.error = ECANCELED;
            return;
        }
        request.plan.parent = ::getpid();
        void* stack_top = static_cast<char*>(stack_) + kChildStackBytes;
        const pid_t pid = ::clone(start_in_child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &request.plan);
        if (pid < 0) {
            request.error = errno;
            return;
        }
        if (request.plan.error != 0) {
            request.error = request.plan.error;
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        try {
            if (request.ends_with_program) children.groups.insert(pid);
        } catch (...) {
            // A child the exit could not find must not run.
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            request.error = ENOMEM;
            return;
        }
        request.pid = pid;
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<SpawnRequest*> queue_;
    bool thread_started_ = false;
    void* stack_ = nullptr;  // the child's stack until its exec; one child starts at a time
};

// What waitid reports about the child's end, leaving it unreaped; si_pid is 0 while it runs.
std::expected<siginfo_t, std::string> look_at_end(pid_t pid, int wait_flags) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | wait_flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(system_text(errno));
    return info;
}

// The wait status that waitpid would give for what waitid reports.
int wait_status(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return W_EXITCODE(info.si_status, 0);
        case CLD_DUMPED:
            return info.si_status | WCOREFLAG;
        default:
            return info.si_status;
    }
}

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
        leader_ended_ = std::exchange(other.leader_ended_, false);
    }
    return *this;
}

void ProgramChildGroup::release() {
    if (group_ <= 0) return;
    auto& children = program_children();
    {
        std::lock_guard lock(children.mutex);
        if (auto found = children.groups.find(group_); found != children.groups.end()) children.groups.erase(found);
    }
    // Off the list first: only then may the leader's id, and with it the group's, be reused.
    if (leader_ended_) {
        while (::waitpid(group_, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
    }
    group_ = -1;
    leader_ended_ = false;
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

bool program_exit_begun() {
    auto& children = program_children();
    std::lock_guard lock(children.mutex);
    return children.ending;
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

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> envp = options.env ? *options.env : env_snapshot();
    auto argv_c = c_strings(argv);
    auto envp_c = c_strings(envp);

    SpawnRequest request;
    ChildPlan& plan = request.plan;
    plan.program = argv[0].c_str();
    plan.argv = argv_c.data();
    plan.envp = envp_c.data();
    plan.streams = {in ? in->read.get() : -1, out ? out->write.get() : -1, err ? err->write.get() : -1};
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const bool own_group = options.new_process_group || options.ends_with_program;
    plan.own_group = own_group;
    plan.parent_death_signal = !options.outlives_program;
    request.ends_with_program = options.ends_with_program;
    request.outlives_program = options.outlives_program;
    Spawner::get().run(request);
    if (request.error != 0) return std::unexpected(system_text(request.error));

    ChildProcess child;
    child.pid_ = request.pid;
    if (own_group) child.group_ = request.pid;
    if (options.ends_with_program) child.ends_with_program_ = ProgramChildGroup(request.pid);
    if (in) child.stdin_ = std::move(in->write);
    if (out) child.stdout_ = std::move(out->read);
    if (err) child.stderr_ = std::move(err->read);
    return child;
}

std::expected<std::optional<int>, std::string> ChildProcess::try_wait() { return collect(WNOHANG); }

std::expected<int, std::string> ChildProcess::wait() {
    auto status = collect(0);
    if (!status) return std::unexpected(status.error());
    return **status;
}

std::expected<std::optional<int>, std::string> ChildProcess::collect(int wait_flags) {
    if (status_) return status_;
    if (ends_with_program_.listed()) {
        auto info = look_at_end(pid_, wait_flags);
        if (!info) return std::unexpected(info.error());
        if (info->si_pid == 0) return std::optional<int>{};
        status_ = wait_status(*info);
        ends_with_program_.leader_ended();
        return status_;
    }
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid_, &status, wait_flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(system_text(errno));
    if (rc == 0) return std::optional<int>{};
    status_ = status;
    return status_;
}

std::expected<bool, std::string> ChildProcess::has_ended() const {
    if (status_) return true;
    auto info = look_at_end(pid_, WNOHANG);
    if (!info) return std::unexpected(info.error());
    return info->si_pid != 0;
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

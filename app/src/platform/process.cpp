/*
 * Starts child processes by turning SpawnOptions into a ChildPlan and passing it to the spawner
 * thread, which checks, clones and lists the child under the program_children mutex. ChildProcess
 * then owns the parent's ends of the pipes and collects the wait status once. A child started with
 * ends_with_program leads its own group, which stays in the exit's list until its
 * ProgramChildGroup goes away. The status of such a child is read with WNOWAIT, so its zombie
 * keeps the group's id from being reused until the group leaves the list. end_program_children
 * sets the ending flag, kills every listed group and polls /proc until they are gone. run_to_end
 * chains spawn, feeding input, a poll loop over both output pipes, and the time-out.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "platform/env.hpp"
#include "platform/proc_stat.hpp"
#include "platform/retry_interrupted.hpp"
#include "platform/spawner.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

constexpr auto kChildrenGonePoll = 10ms;

std::string system_text(int error) { return os_error_text(error); }

// Whether a process of the group still runs. A zombie has ended: it only waits for its parent,
// which for an orphan may take a while, to reap it.
bool group_still_runs(pid_t group) {
    // Signal 0 sends nothing and only asks whether some member of the group exists. Zombies still
    // count for kill, so when it succeeds, /proc is scanned for a member that has not ended.
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto [digits_end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only entries that are wholly digits name processes: "1234" parses, while "self" or
        // "1234x" is skipped.
        if (error != std::errc() || digits_end != name.data() + name.size()) continue;
        const auto stat = read_proc_stat(pid);
        // A stat that cannot be read, as when the process went away during the scan, counts as not
        // running.
        if (stat && stat->process_group == group && !stat->ended()) return true;
    }
    return false;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    // Both ends are close-on-exec, so no child inherits them. The child's dup2 copies on 0 to 2
    // are what survive exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The pointers point into the strings of items, so items must outlive the result and stay
// unchanged. The final nullptr is the terminator that execve needs.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// What waitid reports about the child's end, leaving it unreaped; si_pid is 0 while it runs.
std::expected<siginfo_t, std::string> look_at_end(pid_t pid, int wait_flags) {
    siginfo_t info{};
    const int rc = retry_interrupted(
        [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | wait_flags); });
    if (rc < 0) return std::unexpected(system_text(errno));
    return info;
}

// The wait status that waitpid would give for what waitid reports.
int wait_status(const siginfo_t& info) {
    // Rebuilds waitpid's encoding so that WIFEXITED and the related macros work. Exit code 3 gives
    // 0x300, death by SIGKILL gives 9, and a core dump on SIGSEGV gives 11 | WCOREFLAG.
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
    // The self-move guard matters because reset closes the held descriptor before taking the
    // other's.
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ProgramChildGroup& ProgramChildGroup::operator=(ProgramChildGroup&& other) noexcept {
    if (this != &other) {
        // Releasing first takes this object's own group off the list, and reaps its leader if
        // needed, before the moved-in group replaces it.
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
        // The leader has already ended, so WNOHANG only reaps its zombie, which frees the id.
        retry_interrupted([&] { return ::waitpid(group_, nullptr, WNOHANG); });
    }
    group_ = -1;
    leader_ended_ = false;
}

void end_program_children() {
    auto& children = program_children();
    std::vector<pid_t> groups;
    {
        std::lock_guard lock(children.mutex);
        // The spawner checks this flag and lists new groups while holding the same mutex. So no
        // listed child can start after the copy below is taken.
        children.ending = true;
        groups.assign(children.groups.begin(), children.groups.end());
        // The negative id reaches the whole group, including whatever the child started itself.
        for (pid_t group : groups) ::kill(-group, SIGKILL);
    }
    // One deadline is shared by all groups, so the whole wait lasts at most kChildrenGoneWait.
    // Once it passes, the remaining groups are not waited for at all.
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
    // argv[0] is the program's path, so an empty argv has nothing to run.
    if (options.argv.empty()) return std::unexpected(system_text(EINVAL));

    std::optional<Pipe> in, out, err;
    // If a later pipe fails, the ones already made close through their UniqueFd destructors.
    for (auto [wanted, slot] : {std::pair{options.pipe_stdin, &in}, std::pair{options.pipe_stdout, &out},
                                std::pair{options.pipe_stderr, &err}}) {
        if (!wanted) continue;
        auto made = make_pipe();
        if (!made) return std::unexpected(made.error());
        *slot = std::move(*made);
    }

    // The plan points into these copies. They stay valid because spawn_on_spawner_thread returns
    // only after the child has exec'd or failed.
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
    // The exit kills by group id, and that id is the child's pid, so ends_with_program forces a
    // group of its own.
    const bool own_group = options.new_process_group || options.ends_with_program;
    plan.own_group = own_group;
    plan.parent_death_signal = !options.outlives_program;
    request.ends_with_program = options.ends_with_program;
    request.outlives_program = options.outlives_program;
    spawn_on_spawner_thread(request);
    // The error comes from clone, from a setup step in the child before exec, or is ECANCELED once
    // the exit has begun.
    if (request.error != 0) return std::unexpected(system_text(request.error));

    ChildProcess child;
    child.pid_ = request.pid;
    if (own_group) child.group_ = request.pid;
    if (options.ends_with_program) child.ends_with_program_ = ProgramChildGroup(request.pid);
    // Only the parent's ends are kept. The child's ends close when in, out and err go out of
    // scope, so the parent sees end-of-file once the child closes its copies.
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
    // The cached status is returned, because the child has already been reaped and waiting again
    // would fail.
    if (status_) return status_;
    if (ends_with_program_.listed()) {
        auto info = look_at_end(pid_, wait_flags);
        if (!info) return std::unexpected(info.error());
        if (info->si_pid == 0) return std::optional<int>{};
        status_ = wait_status(*info);
        // The group's release will reap the zombie later.
        ends_with_program_.leader_ended();
        return status_;
    }
    int status = 0;
    const pid_t rc = retry_interrupted([&] { return ::waitpid(pid_, &status, wait_flags); });
    if (rc < 0) return std::unexpected(system_text(errno));
    // waitpid returns 0 only under WNOHANG, while the child runs.
    if (rc == 0) return std::optional<int>{};
    status_ = status;
    return status_;
}

bool child_process_ended(pid_t pid) {
    auto info = look_at_end(pid, WNOHANG);
    // Any waitid error counts as ended, for example ECHILD for an id that is no child of this
    // process or was already reaped.
    return !info || info->si_pid != 0;
}

std::expected<bool, std::string> ChildProcess::has_ended() const {
    if (status_) return true;
    auto info = look_at_end(pid_, WNOHANG);
    if (!info) return std::unexpected(info.error());
    return info->si_pid != 0;
}

bool ChildProcess::kill(int signal, bool whole_group) {
    // This is allowed even after the status was collected, since the group may outlive its leader.
    if (whole_group && group_ > 0) return ::kill(-group_, signal) == 0;
    // Once the child is reaped, its pid may belong to another process.
    if (status_ || pid_ <= 0) return false;
    return ::kill(pid_, signal) == 0;
}

// A time-out overrides the status, which then describes a child that was killed.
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
        // Empty entries, as in "a::b" or a trailing colon, are skipped.
        if (!folder.empty()) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            // The regular-file test keeps a searchable folder of that name from being returned.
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
        // After a partial write, the loop goes on with the rest.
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
    // Without a time-out the deadline is never reached and poll waits with -1.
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
            // The wait is capped at one second: with 2500 ms left poll waits 1000 ms and the loop
            // recomputes. The cast therefore cannot overflow int.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            // POLLHUP also sets revents. The read then returns 0, which closes that slot, and the
            // loop ends once both slots are closed.
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                slots[i].second->append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                slots[i].first->reset();
            }
        }
    }

    if (result.timed_out) {
        // The whole group is killed. The wait below then reaps the leader.
        child.kill(SIGKILL, true);
    } else if (timeout && !child.status_collected()) {
        // Pipes closed but the child may linger: keep the time-out for the wait too.
        while (true) {
            // The child is checked every 10 ms until it ends or the deadline passes.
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
    // After a kill this blocks only until the SIGKILLed child has ended. A status already
    // collected is returned from the cache.
    auto status = child.wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

}  // namespace pallorin

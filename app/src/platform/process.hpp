#pragma once
// Child processes: started with an argv array (never a shell), an explicit environment,
// close-on-exec pipes, SIGPIPE back at its default and an empty signal mask in the child. Every
// child but one that outlives the program is killed by the system when the program ends, however
// it ends.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallorin {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct SpawnOptions {
    // argv[0] is the program's path; it is not looked up in PATH.
    std::vector<std::string> argv;
    // nullopt: the program's own environment (env_snapshot()).
    std::optional<std::vector<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // A stream that is not piped is connected to /dev/null.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // Run the child as the leader of a process group of its own.
    bool new_process_group = false;
    // The child leads a group of its own that end_program_children ends, with everything the
    // child started in it, for as long as its ChildProcess lives.
    bool ends_with_program = false;
    // The child is not tied to the program's life: the system does not kill it when the program
    // dies, and it may still start once the program's exit has begun. For the recorder, which
    // finishes its file by itself when its input ends, and through which the exit stops a
    // recording. Every other child is killed (SIGKILL) when the program ends or crashes, and is
    // refused once the exit has begun.
    bool outlives_program = false;
};

// One child's process group in the list that end_program_children ends; it leaves the list
// when it goes away. Made only by ChildProcess::spawn.
class ProgramChildGroup {
public:
    ProgramChildGroup() = default;
    ProgramChildGroup(ProgramChildGroup&& other) noexcept
        : group_(std::exchange(other.group_, -1)), leader_ended_(std::exchange(other.leader_ended_, false)) {}
    ProgramChildGroup& operator=(ProgramChildGroup&& other) noexcept;
    ProgramChildGroup(const ProgramChildGroup&) = delete;
    ProgramChildGroup& operator=(const ProgramChildGroup&) = delete;
    ~ProgramChildGroup() { release(); }

private:
    friend class ChildProcess;
    explicit ProgramChildGroup(pid_t group) : group_(group) {}
    bool listed() const { return group_ > 0; }
    // The leader has ended and its status was read without reaping it: the unreaped leader
    // keeps the group's id from being given to another process for as long as the group is
    // listed, and is reaped when the group leaves the list.
    void leader_ended() { leader_ended_ = true; }
    void release();
    pid_t group_ = -1;
    bool leader_ended_ = false;
};

class ChildProcess {
public:
    // The error is the operating system's text for the failed start, as "No such file or
    // directory (os error 2)".
    static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;
    // Does not kill or reap: a child is let go only by its owner's choice.
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_fd() { return stdin_; }
    UniqueFd& stdout_fd() { return stdout_; }
    UniqueFd& stderr_fd() { return stderr_; }

    // Non-blocking: the wait status once the child has ended (collected once, kept after). A
    // child whose group is on the exit's list is reaped only when the group leaves the list, so
    // the exit never signals a group id that was given to another process.
    std::expected<std::optional<int>, std::string> try_wait();
    // Blocks until the child has ended; the raw wait status. Reaps as try_wait does.
    std::expected<int, std::string> wait();
    // Sends a signal. With whole_group, to the group the child leads when it leads one: the
    // group outlives its leader, so this still reaches whatever the child started after the
    // child itself was reaped. Otherwise to the child alone, unless its status was collected.
    bool kill(int signal, bool whole_group = false);
    // Whether the child has ended, without collecting its status: an unreaped child keeps its
    // process id, and with it its group's id, from being given to another process.
    std::expected<bool, std::string> has_ended() const;
    bool status_collected() const { return status_.has_value(); }
    std::optional<int> status() const { return status_; }

private:
    ChildProcess() = default;
    // The status once the child has ended (wait_flags WNOHANG: nothing while it runs).
    std::expected<std::optional<int>, std::string> collect(int wait_flags);
    pid_t pid_ = -1;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<int> status_;
    pid_t group_ = -1;  // the group the child leads, when it was started to lead one
    ProgramChildGroup ends_with_program_;
};

// Whether the child with that process id has ended, its status left for its owner to collect
// (ChildProcess::has_ended for a child known only by its id). A process that is no child of this
// one, such as one already reaped, counts as ended.
bool child_process_ended(pid_t pid);

// Killed children are gone within moments; the program's end waits at most this long for them
// before it goes on without them.
inline constexpr std::chrono::seconds kChildrenGoneWait{1};

// Kills (SIGKILL) every live child group started with ends_with_program, then waits for them to
// go, kChildrenGoneWait at most. From then on no child starts but one that outlives the program.
// For the program's exit.
void end_program_children();

// Whether end_program_children has run.
bool program_exit_begun();

struct RunOutput {
    int status = 0;          // raw wait status
    std::string out;         // standard output, when piped
    std::string err;         // standard error, when piped
    bool timed_out = false;  // killed after the time-out
    bool exited_ok() const;  // exited normally with code 0
    std::optional<int> exit_code() const;
};

// Runs a child to its end, feeding `input` to its standard input when piped and reading both
// output pipes together with poll. After `timeout` the child is killed (SIGKILL) and reaped.
std::expected<RunOutput, std::string> run_to_end(const SpawnOptions& options,
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                 std::string_view input = {});

// The first executable regular file of that name in the folders of PATH (env_get), in order.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

// Writes the whole buffer, retrying on EINTR. The error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace pallorin

#include "platform/spawner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <deque>

#include "platform/retry_interrupted.hpp"

namespace pallorin {
namespace {

// The child's exit code when it could not start the program (the start answers the error).
constexpr int kChildSetupFailed = 127;
// A child runs a few system calls on this stack before exec; the spawner thread little more.
constexpr std::size_t kChildStackBytes = 64 * 1024;
constexpr std::size_t kSpawnerStackBytes = 256 * 1024;
// Room for a few dozen entries of /proc/self/fd at a time, on the child's small stack.
constexpr std::size_t kListingBytes = 2048;
constexpr const char* kDescriptorFolder = "/proc/self/fd";

void reap(pid_t pid) { retry_interrupted([&] { return ::waitpid(pid, nullptr, 0); }); }

// The descriptor that a /proc/self/fd entry names; -1 for "." and "..".
[[gnu::no_sanitize("address", "undefined")]] int descriptor_named(const char* name) {
    if (*name == '\0') return -1;
    int fd = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

// Closes each listed descriptor from `first` on; false when the folder cannot be read. A close
// changes the listing under the reader, so it reads again from the start until a whole pass
// finds nothing more to close. Like all the child runs, it calls nothing instrumented.
[[gnu::no_sanitize("address", "undefined")]] bool close_listed_from(int first) {
    const int folder = ::open(kDescriptorFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    alignas(dirent64) char listing[kListingBytes];
    for (;;) {
        const ssize_t got = ::getdents64(folder, listing, sizeof listing);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(folder);
            return false;
        }
        if (got == 0) break;
        bool closed = false;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(listing + at);
            at += entry->d_reclen;
            const int fd = descriptor_named(entry->d_name);
            if (fd < first || fd == folder) continue;
            ::close(fd);
            closed = true;
        }
        if (closed && ::lseek(folder, 0, SEEK_SET) != 0) {
            ::close(folder);
            return false;
        }
    }
    ::close(folder);
    return true;
}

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
    close_descriptors_from(STDERR_FILENO + 1);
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
            reap(pid);
            return;
        }
        try {
            if (request.ends_with_program) children.groups.insert(pid);
        } catch (...) {
            // A child the exit could not find must not run.
            ::kill(pid, SIGKILL);
            reap(pid);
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

}  // namespace

void spawn_on_spawner_thread(SpawnRequest& request) { Spawner::get().run(request); }

ProgramChildren& program_children() {
    static auto* children = new ProgramChildren;
    return *children;
}

[[gnu::no_sanitize("address", "undefined")]] void close_descriptors_from(int first, DescriptorSweep start) {
    // Before Linux 5.9 close_range is missing (ENOSYS), and a sandbox may refuse it: each open
    // descriptor is then closed on its own, or else it would reach every child.
    if (start == DescriptorSweep::range_call && ::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    if (start != DescriptorSweep::every_number && close_listed_from(first)) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t last = limit.rlim_cur < INT_MAX ? limit.rlim_cur : INT_MAX;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace pallorin

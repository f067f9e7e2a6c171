/*
 * Runs a child with both output streams piped and reads them together with poll into one RunOutput
 * until both streams close. A running byte total across the two streams is checked on every read;
 * passing the cap ends the reading, kills the child and answers an empty optional. A stop request
 * kills the child from the stop callback, which closes the pipes so the loop ends by itself. The
 * child is reaped on every path after it starts.
 */
#include "whisper/capped_run.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stop_token>

namespace pallorin {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// One output stream of the child and the text gathered from it.
struct Stream {
    UniqueFd* fd;
    std::string* text;
};

}  // namespace

std::expected<std::optional<RunOutput>, std::string> run_with_output_cap(const SpawnOptions& options,
                                                                         std::size_t cap, std::stop_token stop) {
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(child.error());
    // The killed group closes the pipes, which ends the reading below. Gone before the child is.
    std::stop_callback end_on_stop(stop, [&child] { child->kill(SIGKILL, true); });

    RunOutput output;
    std::array<Stream, 2> streams{Stream{&child->stdout_fd(), &output.out}, Stream{&child->stderr_fd(), &output.err}};
    std::array<char, kReadBuffer> buffer{};
    bool over_cap = false;
    while (!over_cap) {
        std::array<pollfd, 2> polled{};
        std::array<Stream*, 2> owner{};
        nfds_t open = 0;
        for (auto& stream : streams) {
            // A stream reset after end of file or a read error is left out, and owner maps each
            // polled slot back to its stream.
            if (!*stream.fd) continue;
            polled[open] = pollfd{stream.fd->get(), POLLIN, 0};
            owner[open++] = &stream;
        }
        if (open == 0) break;
        // Waits without a timeout; an interrupted poll is retried, and any other error ends the
        // reading and goes straight to the wait.
        if (::poll(polled.data(), open, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < open && !over_cap; ++i) {
            if (polled[i].revents == 0) continue;
            const ssize_t got = ::read(polled[i].fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                owner[i]->fd->reset();
                continue;
            }
            const auto size = static_cast<std::size_t>(got);
            // Both streams count against one cap, and a chunk that would pass it is not kept: with
            // a cap of 10000 and 9000 bytes held, a 2000-byte read ends the run, while reaching
            // exactly 10000 does not.
            over_cap = output.out.size() + output.err.size() + size > cap;
            if (!over_cap) owner[i]->text->append(buffer.data(), size);
        }
    }

    // The kill comes before the wait, so the wait does not hang on a child still writing into
    // pipes no one reads.
    if (over_cap) child->kill(SIGKILL, true);
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    if (over_cap) return std::optional<RunOutput>{};
    output.status = *status;
    return output;
}

}  // namespace pallorin

#include "common/standard_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pallorin {
namespace {

// In a child of its own, since the test closes its standard streams: answers the exit code,
// which is the number the first file opened afterwards got.
int first_file_number_after(bool open_missing, const std::vector<int>& closed) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (int fd : closed) ::close(fd);
        if (open_missing) open_missing_standard_streams();
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1 && open_missing) ::_exit(100 + fd);
        }
        ::_exit(::open("/dev/zero", O_RDONLY));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, AClosedStreamNeverLendsItsNumberToAFile) {
    const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(testing::PrintToString(closed));
        EXPECT_EQ(first_file_number_after(false, closed), closed.front());  // what goes wrong
        EXPECT_GE(first_file_number_after(true, closed), 3);
    }
    EXPECT_GE(first_file_number_after(true, {}), 3);
}

}  // namespace
}  // namespace pallorin

#pragma once
// A FIFO standing where a program expects a file, for tests of code that must not wait on one.
// Code that opens it for reading the ordinary way would wait until some writer came, that is for
// ever; so while the FIFO lives, a watcher connects as a writer whenever a reader has it open and
// hangs up at once. A reader that blocked then sees an empty stream and the test goes on to fail
// on what it finds, instead of hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pallorin::test_support {

class StrayFifo {
public:
    explicit StrayFifo(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        watcher_ = std::thread([this] {
            while (!stop_) {
                // Succeeds only while someone holds the FIFO open for reading.
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    StrayFifo(const StrayFifo&) = delete;
    StrayFifo& operator=(const StrayFifo&) = delete;
    ~StrayFifo() {
        stop_ = true;
        watcher_.join();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

}  // namespace pallorin::test_support

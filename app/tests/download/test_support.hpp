#pragma once
// A Shell that keeps every event, a loopback HTTP server, and a private temporary folder.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/shell.hpp"
#include "common/testing/temp_folder.hpp"

namespace pallorin::testing {

struct SentEvent {
    std::string name;
    nlohmann::ordered_json payload;
    std::string text;  // the payload exactly as sent
};

class RecordingShell : public Shell {
public:
    void emit_json(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload_json), payload_json});
    }
    std::expected<std::filesystem::path, std::string> data_dir() const override {
        return std::filesystem::path("/nonexistent");
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return data_dir(); }
    std::expected<std::filesystem::path, std::string> executable_dir() const override { return data_dir(); }
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }

    std::vector<SentEvent> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<SentEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SentEvent> events_;
};

// An httplib server on 127.0.0.1 and a port the system picks, served on its own thread.
class LoopbackServer {
public:
    httplib::Server server;

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() before the loop runs is lost, and the join in the destructor would never end.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int port() const { return port_; }

private:
    int port_ = 0;
    std::thread thread_;
};

// An address on 127.0.0.1 where nothing listens: the port stays bound (so nobody else takes it)
// but never accepts, so a connection is refused at once. A shareable one lets a server that also
// sets SO_REUSEPORT listen there later.
class ClosedPort {
public:
    explicit ClosedPort(bool shareable = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (shareable) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Answers one connection on 127.0.0.1 with fixed bytes, for answers no HTTP library would
// write (a length that does not match the body). The request is read up to its blank line.
class RawServer {
public:
    explicit RawServer(std::string response) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, response = std::move(response)] {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t done = 0; done < response.size();) {
                ssize_t sent = ::send(client, response.data() + done, response.size() - done, MSG_NOSIGNAL);
                if (sent <= 0) break;
                done += static_cast<std::size_t>(sent);
            }
            ::shutdown(client, SHUT_WR);
            while (::read(client, buffer, sizeof buffer) > 0) {
            }
            ::close(client);
        });
    }
    ~RawServer() {
        // Wakes a server that never got its connection.
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

using TempDir = pallorin::test_support::TempFolder;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ from position to position, so a misplaced piece shows.
inline std::string patterned_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return body;
}

}  // namespace pallorin::testing

namespace pallorin {

// The download tests name these helpers by their short names.
using testing::LoopbackServer;
using testing::patterned_body;
using testing::read_file;
using testing::RecordingShell;
using testing::TempDir;
using testing::write_file;

}  // namespace pallorin

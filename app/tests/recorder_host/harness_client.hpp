#pragma once
// Drives pallorin-harness as a child process: one command per line in, answers and events out.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace pallorin::testing {

class HarnessClient {
public:
    // `extra_env` entries ("NAME=value") are added to, or replace, the test's own environment.
    explicit HarnessClient(const std::vector<std::string>& extra_env) {
        SpawnOptions options;
        options.argv = {std::string(PALLORIN_BIN_DIR) + "/pallorin-harness"};
        std::map<std::string, std::string> env;
        for (const auto& entry : env_snapshot()) env[entry.substr(0, entry.find('='))] = entry;
        for (const auto& entry : extra_env) env[entry.substr(0, entry.find('='))] = entry;
        options.env.emplace();
        for (auto& [name, entry] : env) options.env->push_back(entry);
        options.pipe_stdin = true;
        options.pipe_stdout = true;
        auto child = ChildProcess::spawn(options);
        if (child) child_.emplace(std::move(*child));
    }

    HarnessClient(const HarnessClient&) = delete;
    HarnessClient& operator=(const HarnessClient&) = delete;

    ~HarnessClient() {
        if (!child_) return;
        child_->stdin_fd().reset();
        // The harness waits for its commands to answer, then exits; a stuck one is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto state = child_->try_wait();
            if (!state || state->has_value()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        child_->kill(SIGKILL);
        (void)child_->wait();
    }

    bool started() const { return child_.has_value(); }

    void send(int id, const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        nlohmann::json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
        (void)write_all(child_->stdin_fd().get(), line.dump() + "\n");
    }

    // The answer line for the id ({"id","ok","value"|"error"}), or nothing after the limit.
    std::optional<nlohmann::json> answer(int id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::optional<nlohmann::json> found;
        read_until([&](const nlohmann::json& line) {
            if (line.contains("id") && line["id"] == id) found = line;
            return found.has_value();
        }, limit);
        return found;
    }

    // Waits until a recorder-event payload satisfying the test has arrived.
    template <class Test>
    bool wait_for_event(Test test, std::chrono::seconds limit = std::chrono::seconds(60)) {
        for (const auto& payload : recorder_events_)
            if (test(payload)) return true;
        bool seen = false;
        read_until([&](const nlohmann::json& line) {
            seen = line.value("event", "") == "recorder-event" && test(line["payload"]);
            return seen;
        }, limit);
        return seen;
    }

    // Waits until some line read so far or later satisfies the test (any event or answer).
    template <class Test>
    bool wait_for_line(Test test, std::chrono::seconds limit = std::chrono::seconds(60)) {
        bool seen = false;
        read_until([&](const nlohmann::json& line) { return seen = test(line); }, limit);
        return seen;
    }

    const std::vector<nlohmann::json>& recorder_events() const { return recorder_events_; }
    // Every other line read so far, answers too.
    const std::vector<nlohmann::json>& lines() const { return lines_; }

private:
    // Reads lines until `done` says so or the limit passes; every line is kept.
    template <class Done>
    void read_until(Done done, std::chrono::seconds limit) {
        for (const auto& line : lines_) {
            if (done(line)) return;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                auto line = nlohmann::json::parse(pending_.substr(0, newline), nullptr, false);
                pending_.erase(0, newline + 1);
                if (line.is_discarded()) continue;
                lines_.push_back(line);
                if (line.value("event", "") == "recorder-event") recorder_events_.push_back(line["payload"]);
                if (done(line)) return;
                continue;
            }
            pollfd fd{child_->stdout_fd().get(), POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0) continue;
            char buffer[8192];
            ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) return;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::optional<ChildProcess> child_;
    std::string pending_;
    std::vector<nlohmann::json> lines_;
    std::vector<nlohmann::json> recorder_events_;
};

}  // namespace pallorin::testing

#pragma once
// A Shell for tests: keeps every event, answers folders from a temporary tree.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell.hpp"

namespace pallorin::testing {

class FakeShell : public Shell {
public:
    // Set by the test before use; left empty, the matching query fails.
    std::filesystem::path data;
    std::filesystem::path executable;
    std::filesystem::path resources;

    void emit_json(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(event) + " " + payload_json);
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        changed_.notify_all();
    }
    std::expected<std::filesystem::path, std::string> data_dir() const override { return folder(data); }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return folder(resources); }
    std::expected<std::filesystem::path, std::string> executable_dir() const override { return folder(executable); }
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }

    // Every event so far as "name payload".
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until some event contains the text.
    bool wait_for_event(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // The predicate rescans every event, so one emitted before the call also counts; the
        // result is false only when the limit passes first.
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e.find(text) != std::string::npos) return true;
            return false;
        });
    }

private:
    static std::expected<std::filesystem::path, std::string> folder(const std::filesystem::path& path) {
        // An empty path stands for a folder that can't be found.
        if (path.empty()) return std::unexpected(std::string("no such folder"));
        return path;
    }
    // mutable so the const events() can still lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

}  // namespace pallorin::testing

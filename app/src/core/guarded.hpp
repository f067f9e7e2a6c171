#pragma once
// A value reachable only through a lock. A holder that leaves by an exception marks the lock
// broken; from then on lock() fails with the fixed text given at construction.

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pallorin {

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
            owner_->mutex_.unlock();
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        int exceptions_;
    };

    template <class... Args>
    explicit Guarded(std::string broken_text, Args&&... args)
        : broken_text_(std::move(broken_text)), value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Fails with the fixed text once a holder has left by an exception.
    std::expected<Guard, std::string> lock() {
        mutex_.lock();
        if (broken_.load()) {
            mutex_.unlock();
            return std::unexpected(broken_text_);
        }
        return Guard(this);
    }

    // For the few places that go on with a broken lock as it is.
    Guard lock_ignoring_broken() {
        mutex_.lock();
        return Guard(this);
    }

    // The same, giving up at `deadline`: for the program's exit, which must end in bounded time.
    std::optional<Guard> lock_ignoring_broken_until(std::chrono::steady_clock::time_point deadline) {
        if (!mutex_.try_lock_until(deadline)) return std::nullopt;
        return Guard(this);
    }

    bool is_broken() const { return broken_.load(); }
    void mark_broken() { broken_.store(true); }
    const std::string& broken_text() const { return broken_text_; }

private:
    std::string broken_text_;
    std::timed_mutex mutex_;
    std::atomic<bool> broken_{false};
    T value_;
};

}  // namespace pallorin

#pragma once
// A bounded first-in-first-out channel of sample chunks (mono f32 at the producing source's own
// rate) with one sending end, the source's producer, and one receiving end, the recording session.
// A blocking send waits while the channel is full; try_send drops its chunk when the channel is
// full; every send fails once the receiving end is gone. The receiver may hang a doorbell on the
// channel, which a send rings once the channel is at least half full: a receiver that takes its
// chunks in batches then wakes early only for a producer that runs ahead of it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "doorbell.hpp"

namespace pallorin {

using Chunk = std::vector<float>;

namespace detail {
struct ChunkChannelState {
    explicit ChunkChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable space;  // a chunk was taken or the receiver left
    std::deque<Chunk> chunks;
    std::size_t capacity;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<Doorbell> doorbell;  // rung by a send into a half-full channel, or by ring()

    // The doorbell to ring after a chunk was added (under the mutex); none while there is room.
    std::shared_ptr<Doorbell> doorbell_after_send() const {
        return chunks.size() * 2 >= capacity ? doorbell : nullptr;
    }
};
}  // namespace detail

class ChunkSender {
public:
    ChunkSender() = default;
    explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> state) : state_(std::move(state)) {}
    ChunkSender(ChunkSender&&) noexcept = default;
    ChunkSender& operator=(ChunkSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;
    ~ChunkSender() { release(); }

    // Waits while the channel is full. False when the receiving end is gone (the chunk is dropped).
    bool send(Chunk chunk) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->space.wait(lock, [&] {
            return !state_->receiver_alive || state_->chunks.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        state_->chunks.push_back(std::move(chunk));
        const auto doorbell = state_->doorbell_after_send();
        lock.unlock();
        if (doorbell) doorbell->ring();
        return true;
    }

    // Never waits for room: false, and the chunk dropped, when the channel is full or the
    // receiving end is gone.
    bool try_send(Chunk chunk) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive || state_->chunks.size() >= state_->capacity) return false;
        state_->chunks.push_back(std::move(chunk));
        const auto doorbell = state_->doorbell_after_send();
        lock.unlock();
        if (doorbell) doorbell->ring();
        return true;
    }

    // Rings the receiver's doorbell without sending: something else about the source changed.
    void ring() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        const auto doorbell = state_->doorbell;
        lock.unlock();
        if (doorbell) doorbell->ring();
    }

    // Gives up the sending end; the receiver then sees the channel closed once it is drained.
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::ChunkChannelState> state_;
};

enum class ChunkReceive { Got, Empty, Closed };

class ChunkReceiver {
public:
    ChunkReceiver() = default;
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state) : state_(std::move(state)) {}
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver() { release(); }

    // Takes the oldest waiting chunk without waiting. Closed means empty with the sender gone.
    ChunkReceive try_recv(Chunk& out) {
        if (!state_) return ChunkReceive::Closed;
        std::lock_guard lock(state_->mutex);
        if (state_->chunks.empty()) return state_->sender_alive ? ChunkReceive::Empty : ChunkReceive::Closed;
        out = std::move(state_->chunks.front());
        state_->chunks.pop_front();
        state_->space.notify_one();
        return ChunkReceive::Got;
    }

    // Takes every chunk waiting now, in arrival order, into `taken` (emptied first), under one
    // lock and without waiting; a producer that keeps sending meanwhile waits for the next call.
    // Answers how many were taken.
    std::size_t take_waiting(std::deque<Chunk>& taken) {
        taken.clear();
        if (!state_) return 0;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->chunks.empty()) return 0;
            std::swap(taken, state_->chunks);
        }
        state_->space.notify_all();
        return taken.size();
    }

    // From now on every chunk that arrives rings this doorbell.
    void ring_on_send(std::shared_ptr<Doorbell> doorbell) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->doorbell = std::move(doorbell);
    }

    // Gives up the receiving end: waiting and later sends fail, waiting chunks are discarded.
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->chunks.clear();
        }
        state_->space.notify_all();
        state_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::ChunkChannelState> state_;
};

inline std::pair<ChunkSender, ChunkReceiver> new_chunk_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChunkChannelState>(capacity);
    return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace pallorin

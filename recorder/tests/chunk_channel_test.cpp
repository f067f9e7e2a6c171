#include "chunk_channel.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <chrono>
#include <thread>

namespace pallorin {
namespace {

TEST(ChunkChannel, TrySendDropsWhenFullAndKeepsOrder) {
    auto [sender, receiver] = new_chunk_channel(2);
    EXPECT_TRUE(sender.try_send({1.0f}));
    EXPECT_TRUE(sender.try_send({2.0f}));
    EXPECT_FALSE(sender.try_send({3.0f}));  // dropped
    Chunk chunk;
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk{1.0f});
    EXPECT_TRUE(sender.try_send({4.0f}));
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk{2.0f});
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk{4.0f});
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Empty);
}

// The receiver takes its chunks in batches; only a channel that fills up to half wakes it early.
TEST(ChunkChannel, TheDoorbellRingsFromHalfFull) {
    auto [sender, receiver] = new_chunk_channel(4);
    auto doorbell = std::make_shared<Doorbell>();
    receiver.ring_on_send(doorbell);
    struct Step {
        bool blocking;
        std::uint64_t rings_after;
    };
    const Step steps[] = {{false, 0}, {true, 1}, {false, 2}, {true, 3}};
    for (const Step& step : steps) {
        EXPECT_TRUE(step.blocking ? sender.send({0.5f}) : sender.try_send({0.5f}));
        EXPECT_EQ(doorbell->rings(), step.rings_after);
    }
    EXPECT_FALSE(sender.try_send({0.5f}));  // full: dropped, nothing new to wake for
    EXPECT_EQ(doorbell->rings(), 3u);
    Chunk chunk;
    while (receiver.try_recv(chunk) == ChunkReceive::Got) {}
    EXPECT_TRUE(sender.try_send({0.5f}));
    EXPECT_EQ(doorbell->rings(), 3u);
    sender.ring();
    EXPECT_EQ(doorbell->rings(), 4u);
}

TEST(ChunkChannel, AWaitEndsAtARingOrAtItsDeadline) {
    auto doorbell = std::make_shared<Doorbell>();
    const std::uint64_t seen = doorbell->rings();
    // Not missed when it came before the wait began.
    doorbell->ring();
    doorbell->wait_until(seen, std::chrono::steady_clock::now() + std::chrono::hours(1));
    const auto start = std::chrono::steady_clock::now();
    doorbell->wait_until(doorbell->rings(), start + std::chrono::milliseconds(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    // Setting a stop flag rings the doorbell hung on it and releases a thread waiting for it.
    const StopFlag stop = new_stop_flag();
    stop->ring_on_store(doorbell);
    std::thread waiter([stop] { stop->wait(); });
    const std::uint64_t before = doorbell->rings();
    stop->store(true);
    waiter.join();
    EXPECT_EQ(doorbell->rings(), before + 1);
    EXPECT_TRUE(stop->load());
}

TEST(ChunkChannel, ClosedOnlyAfterTheSenderIsGoneAndTheChunksAreTaken) {
    auto [sender, receiver] = new_chunk_channel(4);
    EXPECT_TRUE(sender.send({1.0f}));
    sender.release();
    Chunk chunk;
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Closed);
}

TEST(ChunkChannel, EverySendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = new_chunk_channel(4);
    receiver.release();
    EXPECT_FALSE(sender.send({1.0f}));
    EXPECT_FALSE(sender.try_send({1.0f}));
}

// A producer thread whose one send meets a full channel. It waits until that thread sleeps
// inside the send, so a send that did not wait fails the test instead of passing unseen.
class BlockedProducer {
public:
    explicit BlockedProducer(ChunkSender sender) {
        thread_ = std::thread([this, s = std::move(sender)]() mutable {
            tid_ = static_cast<int>(::gettid());
            result_ = s.send({1.0f}) ? 1 : 0;
        });
    }
    ~BlockedProducer() {
        if (thread_.joinable()) thread_.join();
    }

    // True once the send sleeps; false when it returned without waiting.
    bool wait_until_blocked() {
        while (result_.load() == -1) {
            const int tid = tid_.load();
            if (tid != 0 && thread_state(tid) == 'S' && result_.load() == -1) return true;
            std::this_thread::yield();
        }
        return false;
    }
    int finish() {
        thread_.join();
        return result_.load();
    }

private:
    static char thread_state(int tid) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }

    std::atomic<int> tid_{0};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

TEST(ChunkChannel, ABlockedSendFailsWhenTheReceiverLeaves) {
    auto [sender, receiver] = new_chunk_channel(1);
    ASSERT_TRUE(sender.send({0.0f}));
    BlockedProducer producer(std::move(sender));
    ASSERT_TRUE(producer.wait_until_blocked()) << "the send to a full channel did not wait";
    receiver.release();
    EXPECT_EQ(producer.finish(), 0);
}

TEST(ChunkChannel, ABlockedSendGoesOnOnceAChunkIsTaken) {
    auto [sender, receiver] = new_chunk_channel(1);
    ASSERT_TRUE(sender.send({0.0f}));
    BlockedProducer producer(std::move(sender));
    ASSERT_TRUE(producer.wait_until_blocked()) << "the send to a full channel did not wait";
    Chunk chunk;
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk{0.0f});
    EXPECT_EQ(producer.finish(), 1);
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk{1.0f});
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Closed);
}

// The session takes what waited when it looked, all at once, and makes room for a producer
// that waits on the full channel; what comes after is for its next look.
TEST(ChunkChannel, TakingTheWaitingChunksTakesThemInOrderAndFreesTheirRoom) {
    auto [sender, receiver] = new_chunk_channel(2);
    std::deque<Chunk> taken{{9.0f}};
    EXPECT_EQ(receiver.take_waiting(taken), 0u);
    EXPECT_TRUE(taken.empty());
    ASSERT_TRUE(sender.send({0.25f}));
    ASSERT_TRUE(sender.send({0.5f}));
    BlockedProducer producer(std::move(sender));
    ASSERT_TRUE(producer.wait_until_blocked()) << "the send to a full channel did not wait";
    EXPECT_EQ(receiver.take_waiting(taken), 2u);
    EXPECT_EQ(taken, (std::deque<Chunk>{{0.25f}, {0.5f}}));
    EXPECT_EQ(producer.finish(), 1);
    EXPECT_EQ(receiver.take_waiting(taken), 1u);
    EXPECT_EQ(taken, std::deque<Chunk>{{1.0f}});
    Chunk chunk;
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Closed);
}

// A producer that refills the channel as fast as it empties never holds a look open: each
// takes at most what the channel holds.
TEST(ChunkChannel, AProducerThatNeverPausesCannotKeepATakeGoing) {
    constexpr std::size_t kCapacity = 4;
    auto [sender, receiver] = new_chunk_channel(kCapacity);
    std::thread producer([s = std::move(sender)]() mutable {
        while (s.send(Chunk(320, 0.1f))) {}
    });
    std::deque<Chunk> taken;
    for (int look = 0; look < 200; ++look) EXPECT_LE(receiver.take_waiting(taken), kCapacity);
    receiver.release();
    producer.join();
}

}  // namespace
}  // namespace pallorin

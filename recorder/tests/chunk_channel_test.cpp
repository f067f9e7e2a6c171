#include "chunk_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(ChunkChannel, ABlockedSendFailsWhenTheReceiverLeaves) {
    auto [sender, receiver] = new_chunk_channel(1);
    ASSERT_TRUE(sender.send({0.0f}));
    std::atomic<bool> started{false};
    std::atomic<int> result{-1};
    std::thread producer([&, s = std::move(sender)]() mutable {
        started = true;
        result = s.send({1.0f}) ? 1 : 0;  // the channel is full: this waits
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1);
    receiver.release();
    producer.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(ChunkChannel, ABlockedSendGoesOnOnceAChunkIsTaken) {
    auto [sender, receiver] = new_chunk_channel(1);
    ASSERT_TRUE(sender.send({0.0f}));
    std::thread producer([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send({1.0f})); });
    Chunk chunk;
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    producer.join();
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk{1.0f});
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Closed);
}

}  // namespace
}  // namespace pallorin

/*
 * Tests two source helpers. is_loopback_device_name is checked on sample device names, and
 * on_system_pcm is checked on how each callback's float buffer becomes a Chunk on a two-slot
 * channel.
 */
#include "source_helpers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pallorin {
namespace {

TEST(LoopbackDeviceName, MonitorOrLoopbackInAnyAsciiCase) {
    struct Case {
        std::string_view name;
        bool loopback;
    };
    // Both words match anywhere in the name, but a split word and the empty name do not.
    const Case cases[] = {
        {"Monitor of Built-in Audio Analog Stereo", true},
        {"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", true},
        {"MONITOR", true},
        {"BlackHole LOOPBACK 2ch", true},
        {"loopBack", true},
        {"Built-in Audio Analog Stereo", false},
        {"USB Microphone", false},
        {"", false},
        {"Mon itor", false},
        {"MON\xC4\xB0TOR", false},  // capitals outside ASCII are compared as they are
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_device_name(c.name), c.loopback) << c.name;
}

TEST(OnSystemPcm, CopiesEachCallIntoOneChunkAndIgnoresOddCalls) {
    auto [sender, receiver] = new_chunk_channel(2);
    SystemAudioSink sink{std::move(sender)};
    const std::vector<float> samples(48001, 0.25f);
    // Only the 3- and 48000-sample calls queue chunks. A zero count, a null buffer, a null sink
    // and 48001 samples produce nothing, and the 5-sample call finds both slots taken.
    on_system_pcm(&sink, samples.data(), 3);
    on_system_pcm(&sink, samples.data(), 0);
    on_system_pcm(&sink, samples.data(), 48001);
    on_system_pcm(&sink, nullptr, 3);
    on_system_pcm(nullptr, samples.data(), 3);
    on_system_pcm(&sink, samples.data(), 48000);
    on_system_pcm(&sink, samples.data(), 5);  // the channel is full: dropped
    Chunk chunk;
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk, Chunk(3, 0.25f));
    ASSERT_EQ(receiver.try_recv(chunk), ChunkReceive::Got);
    EXPECT_EQ(chunk.size(), 48000u);
    EXPECT_EQ(receiver.try_recv(chunk), ChunkReceive::Empty);
}

}  // namespace
}  // namespace pallorin

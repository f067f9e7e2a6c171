/*
 * Opens the microphone or the system audio as an OpenedSource that feeds a chunk channel, or opens
 * the test tone in their place. The microphone is the default input device when that device is a
 * real input, else the first listed device with input that is neither a monitor nor a loopback
 * device. Its capture stream is started before it is returned. System audio comes from a loopback
 * whose callback writes through a shared SystemAudioSink; a keeper thread waits for the source's
 * stop flag, stops the loopback and only then lets go of the sink.
 */
#include "device_sources.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "capture/audio_device.hpp"
#include "capture/loopback.hpp"
#include "capture/microphone.hpp"
#include "common/unicode_space.hpp"
#include "common/utf8.hpp"
#include "test_tone.hpp"

namespace pallorin {
namespace {

constexpr std::uint32_t kSystemAudioRate = 48000;
constexpr std::size_t kLoopbackErrorBytes = 512;

constexpr char kListFailed[] = "Couldn't list microphones: ";
constexpr char kNoMicrophone[] = "No microphone was found.";
constexpr char kOpenFailed[] = "Couldn't open the capture device: ";
constexpr char kStartFailed[] = "Couldn't start capture: ";

// The loopback was handed only the sink's raw pointer, so this reference is dropped only after the
// loopback has stopped.
void run_system_audio_keeper(const StopFlag& stop, void* loopback, std::shared_ptr<SystemAudioSink> sink) {
    stop->wait();
    pallorin_loopback_stop(loopback);
    sink.reset();
}

bool usable_as_microphone(const AudioDevice& device) {
    return !device.is_monitor && !is_loopback_device_name(device.name);
}

std::expected<AudioDevice, std::string> choose_microphone() {
    if (auto device = default_input_device(); device && usable_as_microphone(*device)) {
        // found_by_scanning tells which of the two ways picked the device.
        device->found_by_scanning = false;
        return *device;
    }
    auto devices = list_audio_devices();
    if (!devices) return std::unexpected(kListFailed + devices.error());
    // The first device in list order that qualifies wins.
    for (auto& device : *devices) {
        if (device_has_input(device) && usable_as_microphone(device)) {
            device.found_by_scanning = true;
            return device;
        }
    }
    return std::unexpected(std::string(kNoMicrophone));
}

}  // namespace

std::expected<OpenedSource, std::string> open_microphone() {
    auto device = choose_microphone();
    if (!device) return std::unexpected(device.error());
    auto input = default_input_config(*device);
    if (!input) return std::unexpected(kOpenFailed + input.error());

    auto [sender, receiver] = new_chunk_channel(kMicChannelChunks);
    OpenedSource source;
    source.receiver = std::move(receiver);
    source.kind = Source::Mic;
    source.rate = input->config.sample_rate;
    auto stream = build_capture_stream(*device, input->config, input->format, std::move(sender), source.lost,
                                       source.error);
    if (!stream) return std::unexpected(stream.error());
    // The stream is started before it is wrapped, so a failed start returns no source and the
    // stream is dropped with this function's locals.
    if (auto started = stream->start(); !started) return std::unexpected(kStartFailed + started.error());
    source.stream = std::make_shared<CaptureStream>(std::move(*stream));
    return source;
}

std::expected<OpenedSource, std::string> open_system_audio() {
    auto [sender, receiver] = new_chunk_channel(kSystemChannelChunks);
    // Shared so that the sink outlives the loopback even when the keeper thread cannot start.
    auto sink = std::make_shared<SystemAudioSink>(SystemAudioSink{std::move(sender)});
    // Zeroed so that an opener that writes nothing leaves empty text; strnlen below also stops at
    // the buffer's end when no terminator was written.
    char error_buffer[kLoopbackErrorBytes] = {};
    void* loopback = pallorin_loopback_start(&on_system_pcm, sink.get(), error_buffer, sizeof error_buffer);
    if (loopback == nullptr) {
        const std::size_t length = strnlen(error_buffer, sizeof error_buffer);
        const std::string text = utf8_lossy(std::string_view(error_buffer, length));
        const std::string_view trimmed = trim_unicode_white_space(text);
        // A failure with no text, or with only white space, is reported as the permission message.
        if (trimmed.empty()) return std::unexpected(std::string(kSystemAudioPermission));
        return std::unexpected(std::string(trimmed));
    }

    OpenedSource source;
    source.receiver = std::move(receiver);
    source.kind = Source::System;
    // The rate is not read from the loopback; system audio is always taken as 48000 Hz.
    source.rate = kSystemAudioRate;
    try {
        // The keeper holds its own reference; ours goes when this function returns.
        source.worker = std::thread([stop = source.stop, loopback, sink]() mutable {
            try {
                run_system_audio_keeper(stop, loopback, std::move(sink));
            } catch (...) {
                // Nothing in the keeper throws; a failure here must not take the process down.
            }
        });
    } catch (...) {
        // If the keeper thread can't be created, nothing else would stop the loopback, so it is
        // stopped here before the exception goes on; the sink is still alive at this point.
        pallorin_loopback_stop(loopback);
        throw;
    }
    return source;
}

std::expected<OpenedSource, std::string> open_recording_source(Source kind) {
    // Checked on every call, so the choice can change from one opening to the next.
    if (test_tone_requested()) return open_test_tone(kind);
    return kind == Source::Mic ? open_microphone() : open_system_audio();
}

}  // namespace pallorin

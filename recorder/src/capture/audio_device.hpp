#pragma once
// The audio device layer's view of the sound server's sources: which one is the default input,
// the list of all of them, and the stream format each one records in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallorin {

// Sample formats by the names the capture code uses for them.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);

struct AudioDevice {
    std::string id;    // the server's name for the source, which a stream connects to
    std::string name;  // the human-readable description shown to people
    bool is_monitor = false;  // records what a sink plays rather than an input
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    // True for a device taken from the device list rather than as the default input. Its stream
    // is watched the same way: the server ends any stream whose source goes away.
    bool found_by_scanning = false;
};

// Channel count, rate and buffer size of an input stream.
struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;  // the device's default buffer: about 20 ms of frames
};

struct DefaultInputConfig {
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
};

// The server's default source, or nothing when there is none or the server can't be asked.
std::optional<AudioDevice> default_input_device();

// Every source in the server's order. The error is the layer's text ("A backend-specific error
// has occurred: ...").
std::expected<std::vector<AudioDevice>, std::string> list_audio_devices();

// True when the device can record as an input: a source with at least one channel and a rate,
// and not the monitor of a sink.
bool device_has_input(const AudioDevice& device);

// The device's own channel count and rate; samples always arrive as 32-bit float, which the
// server converts to. The error is the layer's text.
std::expected<DefaultInputConfig, std::string> default_input_config(const AudioDevice& device);

}  // namespace pallorin

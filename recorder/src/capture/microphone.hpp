#pragma once
// Microphone capture: an input stream on one source whose callbacks turn every delivered buffer
// into one mono f32 chunk for the recording session, and a stream failure into the source's lost
// flag and error text.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "capture/audio_device.hpp"
#include "chunk_channel.hpp"

namespace pallorin {

// Set by the capture side when the source failed during the recording; set before the text.
using LostFlag = std::shared_ptr<std::atomic<bool>>;

// The capture side's description of that failure.
struct ErrorSlot {
    std::mutex mutex;
    std::string text;
};
using SharedErrorSlot = std::shared_ptr<ErrorSlot>;

inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";

// A stream failure as the device layer reports it.
struct CaptureError {
    bool device_not_available = false;
    std::string description;  // for any other error
};

// The callbacks' shared context: one mono chunk per buffer into the sender, failures into the
// lost flag and the error slot.
class CaptureCallbacks {
public:
    CaptureCallbacks(ChunkSender sender, std::uint16_t channels, LostFlag lost, SharedErrorSlot error);

    // Interleaved samples of one buffer; each member converts its format to f32 first. The chunk
    // is try-sent: a full channel or a gone receiver drops it.
    void on_capture_data(std::span<const float> samples);
    void on_capture_data(std::span<const double> samples);
    void on_capture_data(std::span<const std::int16_t> samples);
    void on_capture_data(std::span<const std::int32_t> samples);
    void on_capture_data(std::span<const std::uint16_t> samples);

    void on_capture_error(const CaptureError& error);

    std::uint16_t channels() const { return channels_; }

    // Ends delivery: later buffers are dropped and the sender is released.
    void release_sender();

private:
    template <typename T> void deliver(std::span<const T> samples);

    ChunkSender sender_;
    std::uint16_t channels_;
    LostFlag lost_;
    SharedErrorSlot error_;
};

// A built input stream: corked until start(); releasing it (destruction) stops the capture,
// ends its failure reports and releases the sender. The stream never moves to another source, so
// a source that goes away, default or found by scanning, ends it as the unplugged device.
class CaptureStream {
public:
    struct Impl;
    explicit CaptureStream(std::unique_ptr<Impl> impl);
    CaptureStream(CaptureStream&&) noexcept;
    CaptureStream& operator=(CaptureStream&&) noexcept;
    ~CaptureStream();

    // Starts delivery. The error is the layer's text, which the session prefixes.
    std::expected<void, std::string> start();

private:
    std::unique_ptr<Impl> impl_;
};

// Builds the input stream for the device (not started). Errors: "This capture device uses an
// unsupported format (…)." or "Couldn't start the capture stream: " + the layer's text. On failure
// the sender and the flag and slot references are released before it returns.
std::expected<CaptureStream, std::string> build_capture_stream(const AudioDevice& device,
                                                               const StreamConfig& config,
                                                               SampleFormat format, ChunkSender sender,
                                                               LostFlag lost, SharedErrorSlot error);

}  // namespace pallorin

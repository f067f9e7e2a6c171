/*
 * Builds microphone record streams on the shared PulseConnection and turns their buffers into mono
 * f32 chunks for the recording session. build_capture_stream checks the format and configuration,
 * then creates a CaptureStream::Impl that owns the stream, a connection reference and the
 * CaptureCallbacks. It connects the stream corked and waits until it is ready, and
 * CaptureStream::start later uncorks it and counts it as running. On the loop thread,
 * on_stream_read feeds Impl::deliver, which picks the sample type and passes the samples to
 * CaptureCallbacks, which averages the channels and try-sends one chunk. on_stream_state reports a
 * failure after the build as the lost device or a backend error. Destroying the Impl detaches the
 * stream under the lock and releases the sender.
 */
#include "capture/microphone.hpp"

#include <algorithm>
#include <utility>

#include "capture/pulse_connection.hpp"

namespace pallorin {
namespace {

// Prefixed by start_stream_failed to every layer error returned from a build.
constexpr std::string_view kStartStreamFailed = "Couldn't start the capture stream: ";
constexpr std::string_view kConfigUnsupported = "The requested stream configuration is not supported by the device.";
constexpr std::string_view kBackendError = "A backend-specific error has occurred: ";
constexpr const char* kStreamName = "Microphone";

float to_f32(float x) { return x; }
float to_f32(double x) { return static_cast<float>(x); }
// Full scale maps onto [-1, 1): -32768 gives -1.0 and 32767 gives about 0.99997.
float to_f32(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
// Exact in double, so the one rounding happens on the way to float.
float to_f32(std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
// Unsigned samples are re-centred: 0 gives -1.0, 32768 gives 0.0 and 65535 gives about 0.99997.
float to_f32(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

std::string backend_text(const PulseFailure& failure) { return std::string(kBackendError) + failure.text; }

// The layer's text for a stream that could not be made or ended: a source that went away is the
// unplugged device.
std::string layer_text(const PulseFailure& failure) {
    // Context or stream error numbers become session text; any code not listed keeps the server's
    // own description behind the backend prefix.
    switch (failure.code) {
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED: return std::string(kDeviceNotAvailable);
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_INVALID: return std::string(kConfigUnsupported);
        default: return backend_text(failure);
    }
}

std::string start_stream_failed(std::string_view layer) { return std::string(kStartStreamFailed) + std::string(layer); }

// Only F32, I16 and I32 have a native wire format; every other format yields nullopt and is
// rejected with the configuration text.
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        default: return std::nullopt;
    }
}

bool is_buildable(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
        case SampleFormat::I32:
        case SampleFormat::U16:
        case SampleFormat::F32:
        case SampleFormat::F64: return true;
        default: return false;
    }
}

}  // namespace

// Channels are clamped to at least 1, so deliver never divides by zero or steps through frames by
// zero.
CaptureCallbacks::CaptureCallbacks(ChunkSender sender, std::uint16_t channels, LostFlag lost, SharedErrorSlot error)
    : sender_(std::move(sender)), channels_(std::max<std::uint16_t>(channels, 1)), lost_(std::move(lost)),
      error_(std::move(error)) {}

// Averages each interleaved frame into one float. With 2 channels and samples 0.2, 0.4, 0.6, the
// first frame gives 0.3 and the short last frame gives 0.6 / 2 = 0.3; the reserve is the
// rounded-up frame count.
template <typename T> void CaptureCallbacks::deliver(std::span<const T> samples) {
    const std::size_t channels = channels_;
    const float divisor = static_cast<float>(channels_);
    Chunk chunk;
    chunk.reserve((samples.size() + channels - 1) / channels);
    for (std::size_t frame = 0; frame < samples.size(); frame += channels) {
        const std::size_t end = std::min(frame + channels, samples.size());
        float sum = 0.0f;
        for (std::size_t i = frame; i < end; ++i) sum += to_f32(samples[i]);
        // A short last frame is divided by the full channel count as well.
        chunk.push_back(sum / divisor);
    }
    sender_.try_send(std::move(chunk));
}

void CaptureCallbacks::on_capture_data(std::span<const float> samples) { deliver(samples); }
void CaptureCallbacks::on_capture_data(std::span<const double> samples) { deliver(samples); }
void CaptureCallbacks::on_capture_data(std::span<const std::int16_t> samples) { deliver(samples); }
void CaptureCallbacks::on_capture_data(std::span<const std::int32_t> samples) { deliver(samples); }
void CaptureCallbacks::on_capture_data(std::span<const std::uint16_t> samples) { deliver(samples); }

void CaptureCallbacks::on_capture_error(const CaptureError& error) {
    // The flag goes first: a session pass between the two then reports an empty text.
    if (lost_) lost_->store(true);
    std::string text = error.device_not_available ? std::string(kDeviceNotAvailable)
                                                  : std::string(kBackendError) + error.description;
    if (error_) {
        std::lock_guard lock(error_->mutex);
        error_->text = std::move(text);
    }
    // The session may be waiting for its next chunk; it should hear of the failure now.
    sender_.ring();
}

// Called from Impl::detach, so dropping the Impl always releases the sender.
void CaptureCallbacks::release_sender() { sender_.release(); }

// Its address is the userdata of both stream callbacks, so it stays on the heap behind a
// unique_ptr, and moving a CaptureStream never moves it.
struct CaptureStream::Impl {
    Impl(std::shared_ptr<PulseConnection> conn, SampleFormat sample_format, CaptureCallbacks cbs)
        : connection(std::move(conn)), format(sample_format), callbacks(std::move(cbs)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { detach(); }

    // The byte count is divided by the sample size, so 6 bytes of I32 give one sample. Formats
    // without a wire format never get a stream, so they never reach this switch.
    void deliver(const void* data, std::size_t bytes) {
        switch (format) {
            case SampleFormat::F32:
                callbacks.on_capture_data(std::span(static_cast<const float*>(data), bytes / sizeof(float)));
                break;
            case SampleFormat::I16:
                callbacks.on_capture_data(std::span(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t)));
                break;
            case SampleFormat::I32:
                callbacks.on_capture_data(std::span(static_cast<const std::int32_t*>(data), bytes / sizeof(std::int32_t)));
                break;
            default: break;
        }
    }

    // Stops the capture and ends every callback; afterwards nothing reaches the session.
    void detach() {
        // The lock guarantees no read or state callback is running. Clearing the callbacks before
        // disconnect stops the resulting state change from being reported as a failure.
        if (stream) {
            PulseConnection::Lock lock(*connection);
            if (delivering) connection->stream_running(false);
            delivering = false;
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
            running = false;
        }
        // Runs even when no stream was made, so a build that fails after creating the Impl still
        // releases the sender before it returns.
        callbacks.release_sender();
    }

    std::shared_ptr<PulseConnection> connection;
    pa_stream* stream = nullptr;
    SampleFormat format;
    CaptureCallbacks callbacks;
    bool running = false;  // built: a failure from now on is the lost device, reported once
    bool delivering = false;  // started: counted among the connection's running streams
};

namespace {

void on_stream_read(pa_stream* stream, std::size_t readable, void* userdata) {
    auto* impl = static_cast<CaptureStream::Impl*>(userdata);
    // Exactly what is readable, so no call is spent finding the buffer empty.
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A hole in the record buffer has no samples to hand on.
        if (data) impl->deliver(data, bytes);
        pa_stream_drop(stream);
        readable -= std::min(readable, bytes);
    }
}

// Failures are reported only while running, so a failure during the build is returned by
// build_capture_stream instead. Clearing running first makes the report happen once. The signal on
// every state change wakes the build's wait for READY.
void on_stream_state(pa_stream* stream, void* userdata) {
    auto* impl = static_cast<CaptureStream::Impl*>(userdata);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && impl->running) {
        impl->running = false;
        // With DONT_MOVE the server kills the stream when its source goes away.
        const PulseFailure failure = impl->connection->last_failure();
        const bool gone = failure.code == PA_ERR_KILLED || failure.code == PA_ERR_NOENTITY;
        // A gone source carries an empty description, because on_capture_error then substitutes
        // the unplugged-device text.
        impl->callbacks.on_capture_error(CaptureError{gone, gone ? std::string() : failure.text});
    }
    impl->connection->signal();
}

// Lives on start's stack while the uncork operation runs; finish_locked either waits for on_cork
// or cancels the operation before start returns.
struct CorkResult {
    PulseConnection* connection;
    bool success = false;
};

void on_cork(pa_stream*, int success, void* userdata) {
    auto* result = static_cast<CorkResult*>(userdata);
    result->success = success != 0;
    result->connection->signal();
}

}  // namespace

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving only transfers impl_; the Impl and the address its callbacks hold stay put.
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
CaptureStream::~CaptureStream() = default;

std::expected<void, std::string> CaptureStream::start() {
    // A moved-from CaptureStream has a null impl_ and takes this path.
    if (!impl_ || !impl_->stream) return std::unexpected(std::string(kBackendError) + "the stream was released.");
    PulseConnection& connection = *impl_->connection;
    PulseConnection::Lock lock(connection);
    CorkResult result{&connection};
    pa_operation* uncork = pa_stream_cork(impl_->stream, 0, on_cork, &result);
    if (!uncork) return std::unexpected(backend_text(connection.last_failure()));
    if (!connection.finish_locked(uncork)) return std::unexpected(backend_text(pulse_failure(PA_ERR_TIMEOUT)));
    // The server can finish the operation and still refuse the uncork; that refusal shows up only
    // in the flag.
    if (!result.success) return std::unexpected(backend_text(connection.last_failure()));
    // The guard means a second start does not count the stream twice in the connection's pacing.
    if (!impl_->delivering) connection.stream_running(true);
    impl_->delivering = true;
    return {};
}

std::expected<CaptureStream, std::string> build_capture_stream(const AudioDevice& device, const StreamConfig& config,
                                                               SampleFormat format, ChunkSender sender, LostFlag lost,
                                                               SharedErrorSlot error) {
    // The callbacks take the sender, flag and slot at once, so every early return below drops
    // them, either with callbacks or with the Impl that owns them.
    CaptureCallbacks callbacks(std::move(sender), config.channels, std::move(lost), std::move(error));
    if (!is_buildable(format)) {
        return std::unexpected("This capture device uses an unsupported format (" +
                               std::string(sample_format_name(format)) + ").");
    }
    const std::optional<pa_sample_format_t> wire_format = pulse_format(format);
    // The spec is built even when it is invalid so that one check can reject it. Channels are
    // clamped only to fit uint8_t; a count above PA_CHANNELS_MAX is rejected by the explicit test.
    // A configured count of 0 becomes a mono stream through the clamp in CaptureCallbacks.
    const pa_sample_spec sample_spec{wire_format.value_or(PA_SAMPLE_INVALID), config.sample_rate,
                              static_cast<std::uint8_t>(std::min<std::uint16_t>(callbacks.channels(), PA_CHANNELS_MAX))};
    if (!wire_format || callbacks.channels() > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
        return std::unexpected(start_stream_failed(kConfigUnsupported));
    }

    auto connection = PulseConnection::shared();
    if (!connection) return std::unexpected(start_stream_failed(layer_text(connection.error())));
    auto impl = std::make_unique<CaptureStream::Impl>(std::move(*connection), format, std::move(callbacks));
    PulseConnection& conn = *impl->connection;

    // Declared after impl, so on any early return the lock is released before impl's destructor
    // takes it again in detach.
    PulseConnection::Lock lock(conn);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
    impl->stream = pa_stream_new(conn.context(), kStreamName, &sample_spec, &map);
    if (!impl->stream) return std::unexpected(start_stream_failed(layer_text(conn.last_failure())));
    pa_stream_set_state_callback(impl->stream, on_stream_state, impl.get());
    pa_stream_set_read_callback(impl->stream, on_stream_read, impl.get());

    const std::uint32_t buffer_frames =
        config.buffer_frames > 0 ? config.buffer_frames : std::max<std::uint32_t>(sample_spec.rate / kFragmentsPerSecond, 1);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(buffer_frames * pa_frame_size(&sample_spec));
    // Without DONT_MOVE the server would quietly carry a lost device's stream to another one.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    // The device id is passed as the PulseAudio source name.
    if (pa_stream_connect_record(impl->stream, device.id.c_str(), &attr, flags) < 0) {
        return std::unexpected(start_stream_failed(layer_text(conn.last_failure())));
    }
    pa_stream* stream = impl->stream;
    const bool settled = conn.wait_locked([stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(start_stream_failed(backend_text(pulse_failure(PA_ERR_TIMEOUT))));
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        return std::unexpected(start_stream_failed(layer_text(conn.last_failure())));
    }
    // Set only after READY, so from here on a failure reaches the session through
    // on_capture_error.
    impl->running = true;
    return CaptureStream(std::move(impl));
}

}  // namespace pallorin

/*
 * Captures system audio by recording the monitor source of the server's default sink over the
 * shared PulseConnection and handing it to a plain C callback as mono float frames.
 * pallorin_loopback_start builds a PallorinLoopback, whose start() runs entirely under the main
 * loop's lock: it asks the server for the default sink, then for that sink's monitor, opens a 48
 * kHz stereo float record stream on it and waits until the stream is ready. From then on on_read,
 * running on the loop thread, passes each readable block to deliver, which averages the two
 * channels and calls the callback. Every failure becomes one error string through
 * capture_error_code and is written into the caller's buffer. pallorin_loopback_stop deletes the
 * handle, and the destructor's stop() detaches the callbacks under the lock before the connection
 * is released.
 */
#include "capture/loopback.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "capture/pulse_connection.hpp"

namespace pallorin {
namespace {

constexpr std::uint32_t kLoopbackRate = 48000;
constexpr std::uint8_t kLoopbackChannels = 2;
// One second at kLoopbackRate; deliver never hands the callback more frames than this in one call.
constexpr std::size_t kMaxFramesPerCall = 48000;
// Requested fragment size in frames: one kFragmentsPerSecond-th of a second at 48 kHz, later
// multiplied by the 8-byte stereo float frame to give fragsize in bytes.
constexpr std::uint32_t kFragmentFrames = kLoopbackRate / kFragmentsPerSecond;
constexpr const char* kStreamName = "System audio";
// The sink a server makes up when it has no output device (module-always-sink, loaded by
// PipeWire's pulse server and by a desktop's PulseAudio): nothing is ever played into it.
constexpr std::string_view kStandInSink = "auto_null";
constexpr std::string_view kNoDescription = "Couldn't capture system audio.";
// Matched as substrings of the lowercased description, so a text containing one of them yields the
// permission code even when the error number is something else.
constexpr std::array<std::string_view, 5> kPermissionWords = {"declin", "permission", "not authorized", "tcc",
                                                              "denied"};
// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029 in UTF-8.
constexpr std::array<std::string_view, 7> kNewlines = {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8",
                                                       "\xE2\x80\xA9"};

// Only bytes A–Z are changed, so multibyte UTF-8 sequences pass through untouched and no locale is
// involved.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Every newline character becomes one space, so "\r\n" becomes two.
std::string one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Each position is tested against every newline sequence; a multibyte one is consumed
        // whole, so a three-byte separator becomes one space, not three.
        const auto newline = std::find_if(kNewlines.begin(), kNewlines.end(),
                                          [&](std::string_view nl) { return text.substr(i).starts_with(nl); });
        if (newline != kNewlines.end()) {
            line.push_back(' ');
            i += newline->size();
            continue;
        }
        line.push_back(text[i]);
        ++i;
    }
    return line;
}

}  // namespace

// Error numbers decide first; the description's keywords decide only when the number is neither an
// access nor a version error. For example, code 0 with "Access denied" matches "denied" and gives
// the permission code, while "Connection refused\n" gives "Connection refused ".
std::string capture_error_code(int pulse_error, std::string_view description) {
    if (pulse_error == PA_ERR_ACCESS || pulse_error == PA_ERR_AUTHKEY) return std::string(kSystemAudioPermission);
    if (pulse_error == PA_ERR_VERSION || pulse_error == PA_ERR_NOTSUPPORTED) return std::string(kSystemAudioOldMacos);
    const std::string lower = ascii_lower(description);
    for (std::string_view word : kPermissionWords) {
        if (lower.find(word) != std::string::npos) return std::string(kSystemAudioPermission);
    }
    if (description.empty()) return std::string(kNoDescription);
    std::string line = one_line(description);
    return line.empty() ? std::string(kNoDescription) : line;
}

void write_error_buffer(char* buf, std::size_t len, std::string_view text) {
    if (!buf || len == 0) return;
    // One byte is kept back for the terminator: with len 8 and a 23-byte text, 7 bytes are copied
    // and buf[7] is set to zero.
    const std::size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// One capture of the default sink's monitor. pcm, pcm_ctx and stopped are touched only under the
// main loop's lock, which every stream callback runs under.
class PallorinLoopback {
public:
    // The shared connection is held for the object's whole life, so the loop thread and context
    // stay up while the stream exists.
    PallorinLoopback(std::shared_ptr<PulseConnection> connection, pallorin_pcm_fn pcm, void* pcm_ctx)
        : connection_(std::move(connection)), pcm_(pcm), pcm_ctx_(pcm_ctx) {}
    PallorinLoopback(const PallorinLoopback&) = delete;
    PallorinLoopback& operator=(const PallorinLoopback&) = delete;
    ~PallorinLoopback() { stop(); }

    // Opens the record stream; the error is the text for the caller's buffer.
    std::expected<void, std::string> start();

    // Detaches the callback and ends the stream. Once the lock is taken no callback is under way,
    // and none that runs later passes `stopped`.
    void stop();

private:
    // Static because the stream calls them through C function pointers; userdata is the
    // PallorinLoopback that registered them.
    static void on_read(pa_stream* stream, std::size_t, void* userdata);
    static void on_state(pa_stream*, void* userdata);
    void deliver(const float* interleaved, std::size_t frames);
    std::expected<std::string, std::string> monitor_of_default_sink();

    std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    pallorin_pcm_fn pcm_;
    void* pcm_ctx_;
    bool stopped_ = false;
    bool delivering_ = false;  // counted among the connection's running streams
    // Scratch buffer for one mono piece, kept between calls so steady capture reuses its capacity
    // instead of allocating per buffer.
    std::vector<float> mono_;
};

namespace {

// Filled by the info callbacks on the loop thread while monitor_of_default_sink waits; it lives on
// that function's stack, which is valid because finish_locked either sees the operation end or
// cancels it before returning.
struct SinkQuery {
    PulseConnection* connection;
    std::string default_sink;
    std::string monitor;
    bool failed = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    // A missing reply or name leaves default_sink empty, which the caller treats as having no sink
    // to record.
    if (info && info->default_sink_name) query->default_sink = info->default_sink_name;
    query->connection->signal();
}

// A list callback: eol 0 carries a sink, a positive eol ends the list, a negative one reports an
// error. Only the end wakes the waiter, because finish_locked waits for the operation itself to
// finish.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    if (eol < 0) query->failed = true;
    if (eol == 0 && info && info->monitor_source_name) query->monitor = info->monitor_source_name;
    if (eol != 0) query->connection->signal();
}

std::string error_text(const PulseFailure& failure) { return capture_error_code(failure.code, failure.text); }

}  // namespace

// Two round trips in order, since the monitor's name comes only from the sink's own info. The
// caller must already hold the main loop's lock, which start does.
std::expected<std::string, std::string> PallorinLoopback::monitor_of_default_sink() {
    PulseConnection& conn = *connection_;
    SinkQuery query{&conn, {}, {}, false};
    pa_operation* server = pa_context_get_server_info(conn.context(), on_server_info, &query);
    if (!server) return std::unexpected(error_text(conn.last_failure()));
    if (!conn.finish_locked(server)) return std::unexpected(error_text(pulse_failure(PA_ERR_TIMEOUT)));
    // An empty name or the server's made-up sink means there is no real output to record.
    if (query.default_sink.empty() || query.default_sink == kStandInSink) {
        return std::unexpected(std::string(kSystemAudioNoDisplay));
    }

    pa_operation* sink = pa_context_get_sink_info_by_name(conn.context(), query.default_sink.c_str(), on_sink_info, &query);
    if (!sink) return std::unexpected(error_text(conn.last_failure()));
    if (!conn.finish_locked(sink)) return std::unexpected(error_text(pulse_failure(PA_ERR_TIMEOUT)));
    // A default sink the server can't find, or one without a monitor, leaves nothing to record.
    if (query.failed || query.monitor.empty()) return std::unexpected(std::string(kSystemAudioNoDisplay));
    return query.monitor;
}

// The lock is held throughout; wait_locked releases it only inside its condition wait, so the loop
// can process replies while stream setup and checks stay atomic with respect to callbacks.
std::expected<void, std::string> PallorinLoopback::start() {
    PulseConnection& conn = *connection_;
    PulseConnection::Lock lock(conn);
    auto monitor = monitor_of_default_sink();
    if (!monitor) return std::unexpected(monitor.error());

    const pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32NE, kLoopbackRate, kLoopbackChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream_ = pa_stream_new(conn.context(), kStreamName, &sample_spec, &map);
    if (!stream_) return std::unexpected(error_text(conn.last_failure()));
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);

    pa_buffer_attr attr{};
    // The value -1 leaves these fields to the server; only fragsize is chosen, and with
    // ADJUST_LATENCY it sets how much audio the server gathers before each delivery.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kFragmentFrames * pa_frame_size(&sample_spec));
    // DONT_MOVE: when the sink goes away the capture ends rather than following another sink.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, monitor->c_str(), &attr, flags) < 0) {
        return std::unexpected(error_text(conn.last_failure()));
    }
    // Copied into a local so the predicate captures the pointer rather than this.
    pa_stream* stream = stream_;
    const bool settled = conn.wait_locked([stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(error_text(pulse_failure(PA_ERR_TIMEOUT)));
    // A stream that settled in a failed or terminated state takes its text from the context's last
    // error.
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return std::unexpected(error_text(conn.last_failure()));
    // Counting the stream makes the loop pace its polling; delivering_ records that, so stop
    // decrements the count exactly once.
    conn.stream_running(true);
    delivering_ = true;
    return {};
}

// Safe to repeat: connection_ is reset at the end, so the destructor's call after an explicit stop
// returns at once. Because callbacks run under the same lock, taking it guarantees none is
// mid-way, and clearing them before disconnect keeps the resulting state changes from reaching
// this object.
void PallorinLoopback::stop() {
    if (!connection_) return;
    {
        PulseConnection::Lock lock(*connection_);
        stopped_ = true;
        pcm_ = nullptr;
        pcm_ctx_ = nullptr;
        if (delivering_) connection_->stream_running(false);
        delivering_ = false;
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }
    // Reset after the lock's scope ends, since the lock refers to the connection's mutex and
    // dropping the last reference may destroy the connection and join its loop thread.
    connection_.reset();
}

void PallorinLoopback::on_state(pa_stream*, void* userdata) {
    // Only wakes waiters; start's predicate reads the stream state itself.
    static_cast<PallorinLoopback*>(userdata)->connection_->signal();
}

void PallorinLoopback::on_read(pa_stream* stream, std::size_t readable, void* userdata) {
    auto* self = static_cast<PallorinLoopback*>(userdata);
    // Exactly what is readable, so no call is spent finding the buffer empty.
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A null pointer with a non-zero size is a hole: nothing is delivered, but it is still
        // dropped so reading moves past it. Bytes become frames by dividing by 8, the size of one
        // stereo float frame.
        if (data) self->deliver(static_cast<const float*>(data), bytes / (sizeof(float) * kLoopbackChannels));
        pa_stream_drop(stream);
        // The min guard keeps readable from wrapping when a peek returns more than was announced.
        readable -= std::min(readable, bytes);
    }
}

void PallorinLoopback::deliver(const float* interleaved, std::size_t frames) {
    // A buffer longer than one second goes out in pieces, so no call exceeds the callback's
    // limit and nothing recorded is lost.
    for (std::size_t first = 0; first < frames; first += kMaxFramesPerCall) {
        // Checked for every piece, so a cleared callback or context stops delivery even partway
        // through a large buffer.
        if (stopped_ || !pcm_ || !pcm_ctx_) return;
        // For example, 100000 frames go out as 48000, 48000 and 4000.
        const std::size_t count = std::min(kMaxFramesPerCall, frames - first);
        mono_.resize(count);
        const float* frame = interleaved + first * kLoopbackChannels;
        for (std::size_t i = 0; i < count; ++i, frame += kLoopbackChannels) {
            // A plain average: left 0.5 and right -0.1 give 0.2.
            mono_[i] = (frame[0] + frame[1]) / static_cast<float>(kLoopbackChannels);
        }
        pcm_(pcm_ctx_, mono_.data(), count);
    }
}

}  // namespace pallorin

extern "C" {

std::int32_t pallorin_pump_main(double seconds) {
    // Non-positive durations return at once; longer ones are capped at one hour.
    if (seconds > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 3600.0)));
    return pallorin::kPumpTimedOut;
}

void* pallorin_loopback_start(pallorin_pcm_fn pcm, void* ctx, char* err_buf, std::size_t err_len) {
    using namespace pallorin;
    // Cleared first, so a successful start leaves the caller an empty string.
    write_error_buffer(err_buf, err_len, "");
    auto connection = PulseConnection::shared();
    if (!connection) {
        write_error_buffer(err_buf, err_len, error_text(connection.error()));
        return nullptr;
    }
    auto loopback = std::make_unique<PallorinLoopback>(std::move(*connection), pcm, ctx);
    // On failure the unique_ptr deletes the object, whose destructor disconnects any half-made
    // stream.
    if (auto started = loopback->start(); !started) {
        write_error_buffer(err_buf, err_len, started.error());
        return nullptr;
    }
    // Ownership passes to the caller as a raw handle that only pallorin_loopback_stop frees.
    return loopback.release();
}

void pallorin_loopback_stop(void* loopback) {
    // Deleting null does nothing, so a failed start's NULL handle may be passed here.
    delete static_cast<pallorin::PallorinLoopback*>(loopback);
}

}

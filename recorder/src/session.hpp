#pragma once
// One recording: open the sources, create the WAV file, mix every source's 16 kHz samples into
// it frame by frame, report levels and lost sources, and finish the file when told to stop or
// when no source is left.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/microphone.hpp"
#include "chunk_channel.hpp"
#include "doorbell.hpp"
#include "common/recorder_protocol.hpp"
#include "common/wav_writer.hpp"
#include "events.hpp"

namespace pallorin {

// A stop flag that wakes whoever waits for it: a thread blocked in wait(), and the doorbell of a
// recording that watches it.
class StopSignal {
public:
    bool load() const { return set_.load(); }

    void store(bool value) {
        set_.store(value);
        if (!value) return;
        set_.notify_all();
        std::shared_ptr<Doorbell> doorbell;
        {
            std::lock_guard lock(mutex_);
            doorbell = doorbell_;
        }
        if (doorbell) doorbell->ring();
    }

    // Blocks until the flag is set.
    void wait() const { set_.wait(false); }

    // From now on setting the flag rings this doorbell too.
    void ring_on_store(std::shared_ptr<Doorbell> doorbell) {
        std::lock_guard lock(mutex_);
        doorbell_ = std::move(doorbell);
    }

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::shared_ptr<Doorbell> doorbell_;
};

using StopFlag = std::shared_ptr<StopSignal>;

inline constexpr std::size_t kMicChannelChunks = 64;
inline constexpr std::size_t kSystemChannelChunks = 64;
inline constexpr std::size_t kTestToneChannelChunks = 48;

inline StopFlag new_stop_flag() { return std::make_shared<StopSignal>(); }

// One source that opened. Destroying it ends it: the stop flag is set, the receiver released (so
// a producer waiting on a full channel fails), the worker joined and the stream released.
struct OpenedSource {
    OpenedSource() = default;
    OpenedSource(OpenedSource&&) noexcept = default;
    OpenedSource& operator=(OpenedSource&&) = delete;
    ~OpenedSource() { end(); }
    void end();

    ChunkReceiver receiver;
    LostFlag lost = std::make_shared<std::atomic<bool>>(false);
    SharedErrorSlot error = std::make_shared<ErrorSlot>();
    StopFlag stop = new_stop_flag();
    std::thread worker;                 // the tone or keeper thread; none for the microphone
    std::shared_ptr<void> stream;       // the microphone's input stream; releasing it stops capture
    std::uint32_t rate = 16000;
    Source kind = Source::Mic;
};

// Opens one source of the request, or answers its failure text.
using SourceOpener = std::function<std::expected<OpenedSource, std::string>(Source kind)>;

struct RecordingSummary {
    std::string out_path;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes = 0;
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
};

struct SessionOptions {
    SourceOpener open_source;
    // The recording ends by itself before its data would pass this many bytes.
    std::uint64_t max_data_bytes = kWavMaxDataBytes;
};

// Runs one recording until stop is set or every source is gone. Sends Warning, Started, Level and
// SourceLost through the sink, never Error: a failure is the returned text.
std::expected<RecordingSummary, std::string> run_recording_session(const std::vector<Source>& sources,
                                                                   const std::string& out_path, StopFlag stop,
                                                                   SharedSessionSink sink,
                                                                   const SessionOptions& options);

// Ends every source, in list order.
void stop_sources(std::vector<OpenedSource>& sources);

// Called once a recording has been asked to stop and did not finish in time (a signal, or input
// that ended): brings the open recording's header sizes up to what is on disk. Safe to call
// from any thread while the session still runs.
void patch_active_recording_header();

}  // namespace pallorin

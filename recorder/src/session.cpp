#include "session.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "common/linear_resampler.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "mixing.hpp"

namespace pallorin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLevelInterval = std::chrono::milliseconds(50);
// Sizes in the header are brought up to date this often, so a crash leaves a readable file.
constexpr auto kHeaderRefreshInterval = std::chrono::seconds(1);
constexpr std::uint32_t kRecordingRate = 16000;
constexpr std::size_t kFlushThreshold = 0;

constexpr char kFolderFailed[] = "Couldn't create the recordings folder: ";
constexpr char kNoCaptureDevice[] = "No capture device is available.";
constexpr char kCreateFailed[] = "Couldn't create the WAV file: ";
constexpr char kWriteFailed[] = "Couldn't write the recording: ";
constexpr char kFinishFailed[] = "Couldn't finish the WAV file: ";
constexpr char kContinues[] = " Recording continues with the remaining source.";
constexpr char kDisconnected[] = "The audio device disconnected. Recording continues with the remaining source.";
constexpr char kStalled[] = "That source stopped delivering audio. Recording continues with the remaining source.";

// The open recording file, for a last header patch from another thread when the session does
// not finish in time. The session withdraws it before it closes the descriptor.
struct ActiveRecordingFile {
    std::mutex mutex;
    int fd = -1;
    std::uint16_t block_align = 2;
};

ActiveRecordingFile& active_recording_file() {
    static ActiveRecordingFile file;
    return file;
}

class ActiveFileRegistration {
public:
    ActiveFileRegistration(int fd, std::uint16_t block_align) {
        auto& file = active_recording_file();
        std::lock_guard lock(file.mutex);
        file.fd = fd;
        file.block_align = block_align;
    }
    ActiveFileRegistration(const ActiveFileRegistration&) = delete;
    ActiveFileRegistration& operator=(const ActiveFileRegistration&) = delete;
    ~ActiveFileRegistration() { withdraw(); }

    void withdraw() {
        if (withdrawn_) return;
        auto& file = active_recording_file();
        std::lock_guard lock(file.mutex);
        file.fd = -1;
        withdrawn_ = true;
    }

private:
    bool withdrawn_ = false;
};

bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string join_failures(const std::vector<std::string>& failures) {
    if (failures.empty()) return kNoCaptureDevice;
    std::string joined;
    for (const auto& text : failures) {
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

std::uint64_t duration_ms_of(std::uint64_t frames) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t millis = frames > kMax / 1000 ? kMax : frames * 1000;
    return millis / kRecordingRate;
}

std::string read_error_slot(const SharedErrorSlot& slot) {
    if (!slot) return {};
    std::lock_guard lock(slot->mutex);
    return slot->text;
}

// A path whose last part is empty, "." or ".." names a folder, never a file that could be
// created; it is refused before any folder is made for it.
bool names_a_folder(const std::string& out_path) {
    const std::filesystem::path name = std::filesystem::path(out_path).filename();
    return !out_path.empty() && (name.empty() || name == "." || name == "..");
}

std::expected<void, std::string> create_parent_folder(const std::string& out_path) {
    if (names_a_folder(out_path)) return std::unexpected(kCreateFailed + os_error_text(EISDIR));
    const std::filesystem::path parent = std::filesystem::path(out_path).parent_path();
    if (parent.empty()) return {};
    if (holds_zero_byte(parent.native())) return std::unexpected(kFolderFailed + os_error_text(EINVAL));
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(kFolderFailed + os_error_text(error.value()));
    return {};
}

// The mixing and stop phases of an opened recording; owns the file from creation to the end.
class Recording {
public:
    Recording(std::vector<OpenedSource>& sources, WavWriter& writer, const StopFlag& stop, SessionSink& sink,
              std::uint64_t max_data_bytes)
        : sources_(sources), writer_(writer), stop_(stop), sink_(sink), max_data_bytes_(max_data_bytes) {
        stereo_ = writer.format().channels == 2;
        frame_bytes_ = 2u * writer.format().channels;
        for (const auto& source : sources_) {
            resamplers_.emplace_back(source.rate);
            kinds_.push_back(source.kind);
        }
        pending_.resize(sources_.size());
        active_.assign(sources_.size(), true);
        // An idle session sleeps until the next level or header refresh is due, and takes what
        // the sources delivered meanwhile in one pass; a source that fails or fills half its
        // channel, or the stop flag, wakes it sooner.
        for (auto& source : sources_) source.receiver.ring_on_send(doorbell_);
        stop_->ring_on_store(doorbell_);
    }

    // Mixes until stop is set, no source is left or the file is full.
    std::expected<void, std::string> run() {
        last_level_at_ = Clock::now();
        last_refresh_at_ = last_level_at_;
        for (;;) {
            // Read before the flag: whatever rings from here on cuts the pass's closing wait short.
            const std::uint64_t seen = doorbell_->rings();
            if (stop_->load()) break;
            auto pass = run_pass(seen);
            if (!pass) return std::unexpected(pass.error());
            if (*pass == PassEnd::Finished) break;
        }
        return {};
    }

    // Writes what every still active source can give, without holding any back.
    std::expected<void, std::string> flush() {
        if (full_) return {};
        const auto active = active_indices();
        while (auto frame = mix_next_frame(pending_, kinds_, active, kFlushThreshold)) {
            auto written = write_frame(*frame);
            if (!written) return written;
            if (full_) break;
        }
        return {};
    }

    std::uint64_t frames_written() const { return frames_written_; }

private:
    enum class PassEnd { Continue, Finished };

    std::vector<std::size_t> active_indices() const {
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < active_.size(); ++i) {
            if (active_[i]) indices.push_back(i);
        }
        return indices;
    }

    void lose(std::size_t index, std::string message) {
        active_[index] = false;
        sink_.forward(Event{Event::SourceLost{kinds_[index], std::move(message)}});
    }

    // Takes every chunk waiting in the source's channel, without waiting for more; true when
    // samples arrived. The resampler carries its position from chunk to chunk, so each goes
    // through it in turn.
    bool receive(std::size_t index) {
        bool received = false;
        resampled_.clear();
        sources_[index].receiver.take_waiting(taken_);
        for (Chunk& chunk : taken_) {
            if (chunk.empty()) continue;
            replace_non_finite(chunk);
            resamplers_[index].process(chunk, resampled_);
            received = true;
        }
        taken_.clear();
        pending_[index].insert(pending_[index].end(), resampled_.begin(), resampled_.end());
        return received;
    }

    // Mixes and writes, in one go, the frames to which every active source contributes; false
    // when the file's limit cut them short.
    std::expected<bool, std::string> write_full_frames(std::span<const std::size_t> active, std::size_t ready) {
        const std::uint64_t data = writer_.data_bytes();
        const std::uint64_t room = data >= max_data_bytes_ ? 0 : (max_data_bytes_ - data) / frame_bytes_;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(ready, room));
        if (count > 0) {
            mix_frames(pending_, kinds_, active, count, block_);
            auto written = write_wav_frames(writer_, stereo_, block_, samples_);
            if (!written) return std::unexpected(written.error());
            frames_written_ += count;
            level_samples_.insert(level_samples_.end(), block_.mixed.begin(), block_.mixed.end());
        }
        if (count < ready) full_ = true;
        return !full_;
    }

    std::expected<void, std::string> write_frame(const MixedFrame& frame) {
        if (writer_.data_bytes() + frame_bytes_ > max_data_bytes_) {
            full_ = true;
            return {};
        }
        auto written = write_wav_frame(writer_, stereo_, frame);
        if (!written) return written;
        ++frames_written_;
        return {};
    }

    std::expected<PassEnd, std::string> run_pass(std::uint64_t seen) {
        bool received = false;
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            if (!active_[i]) continue;
            if (sources_[i].lost->load()) {
                const std::string text = read_error_slot(sources_[i].error);
                lose(i, text.empty() ? std::string(kDisconnected) : text + kContinues);
                continue;
            }
            if (receive(i)) received = true;
        }

        const auto active = active_indices();
        if (active.empty()) return PassEnd::Finished;

        if (const auto stalled = find_stalled_source(pending_, active, frames_written_)) {
            lose(*stalled, kStalled);
            return PassEnd::Continue;
        }

        bool wrote = false;
        for (;;) {
            if (const std::size_t ready = frames_from_every_source(pending_, active); ready > 0) {
                auto written = write_full_frames(active, ready);
                if (!written) return std::unexpected(written.error());
                // A full file ends the recording as if every source had gone.
                if (!*written) return PassEnd::Finished;
                wrote = true;
                continue;
            }
            // Some source is behind: frames without it only once another is far enough ahead.
            auto frame = mix_next_frame(pending_, kinds_, active, kMixHoldBackSamples);
            if (!frame) break;
            auto written = write_frame(*frame);
            if (!written) return std::unexpected(written.error());
            // A full file ends the recording as if every source had gone.
            if (full_) return PassEnd::Finished;
            level_samples_.push_back(frame->mixed);
            wrote = true;
        }

        if (!wrote && !received) doorbell_->wait_until(seen, std::min(last_level_at_ + kLevelInterval,
                                                                       last_refresh_at_ + kHeaderRefreshInterval));

        const auto now = Clock::now();
        if (now - last_level_at_ >= kLevelInterval) {
            sink_.forward(Event{level_of(level_samples_)});
            level_samples_.clear();
            last_level_at_ = now;
        }
        if (now - last_refresh_at_ >= kHeaderRefreshInterval) {
            auto refreshed = writer_.refresh_header();
            if (!refreshed) return std::unexpected(kWriteFailed + refreshed.error());
            last_refresh_at_ = now;
        }
        return PassEnd::Continue;
    }

    std::vector<OpenedSource>& sources_;
    WavWriter& writer_;
    const StopFlag& stop_;
    SessionSink& sink_;
    std::uint64_t max_data_bytes_;
    bool stereo_ = false;
    std::uint64_t frame_bytes_ = 2;
    bool full_ = false;
    std::vector<LinearResampler> resamplers_;
    std::vector<Source> kinds_;
    std::vector<std::deque<float>> pending_;
    std::vector<bool> active_;
    std::uint64_t frames_written_ = 0;
    std::vector<float> level_samples_;
    // Reused from pass to pass.
    std::deque<Chunk> taken_;
    std::vector<float> resampled_;
    MixedBlock block_;
    std::vector<std::int16_t> samples_;
    std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
    Clock::time_point last_level_at_;
    Clock::time_point last_refresh_at_;
};

}  // namespace

void OpenedSource::end() {
    if (stop) stop->store(true);
    receiver.release();
    if (worker.joinable()) worker.join();
    lost.reset();
    error.reset();
    stop.reset();
    stream.reset();
}

void stop_sources(std::vector<OpenedSource>& sources) {
    for (auto& source : sources) source.end();
}

void patch_active_recording_header() {
    auto& file = active_recording_file();
    std::lock_guard lock(file.mutex);
    if (file.fd < 0) return;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || info.st_size < static_cast<off_t>(kWavHeaderBytes)) return;
    std::uint64_t data = static_cast<std::uint64_t>(info.st_size) - kWavHeaderBytes;
    data -= data % file.block_align;
    patch_wav_sizes_raw(file.fd, data);
}

std::expected<RecordingSummary, std::string> run_recording_session(const std::vector<Source>& requested,
                                                                   const std::string& out_path, StopFlag stop,
                                                                   SharedSessionSink sink,
                                                                   const SessionOptions& options) {
    if (auto folder = create_parent_folder(out_path); !folder) return std::unexpected(folder.error());

    std::vector<OpenedSource> sources;
    std::vector<std::string> failures;
    for (const Source kind : requested) {
        auto opened = options.open_source(kind);
        if (!opened) {
            failures.push_back(std::move(opened.error()));
            continue;
        }
        sources.push_back(std::move(*opened));
    }
    if (sources.empty()) return std::unexpected(join_failures(failures));

    // The file is made before anything is reported, so a name that is taken or a folder that
    // cannot be written answers the request with one error and nothing starts.
    bool has_mic = false;
    bool has_system = false;
    for (const auto& source : sources) {
        (source.kind == Source::Mic ? has_mic : has_system) = true;
    }
    const WavFormat format{static_cast<std::uint16_t>(has_mic && has_system ? 2 : 1), kRecordingRate, 16};
    if (holds_zero_byte(out_path)) {
        stop_sources(sources);
        return std::unexpected(kCreateFailed + os_error_text(EINVAL));
    }
    auto created = WavWriter::create(out_path, format, WavCreate::Exclusive);
    if (!created) {
        stop_sources(sources);
        return std::unexpected(kCreateFailed + created.error());
    }
    WavWriter& writer = *created;
    ActiveFileRegistration registration(writer.fd(), static_cast<std::uint16_t>(2 * format.channels));

    for (auto& text : failures) sink->forward(Event{Event::Warning{std::move(text)}});
    std::vector<Source> opened_kinds;
    for (const auto& source : sources) opened_kinds.push_back(source.kind);
    const std::string display_path = utf8_lossy(out_path);
    sink->forward(Event{Event::Started{display_path, opened_kinds}});

    Recording recording(sources, writer, stop, *sink, options.max_data_bytes);
    auto fail = [&](std::string message) -> std::expected<RecordingSummary, std::string> {
        registration.withdraw();
        (void)writer.finalize();
        stop_sources(sources);
        return std::unexpected(std::move(message));
    };

    if (auto mixed = recording.run(); !mixed) return fail(mixed.error());

    for (auto& source : sources) source.stop->store(true);
    if (auto flushed = recording.flush(); !flushed) return fail(flushed.error());

    registration.withdraw();
    if (auto finished = writer.finalize(); !finished) return fail(kFinishFailed + finished.error());

    RecordingSummary summary;
    summary.out_path = display_path;
    std::error_code size_error;
    const auto size = std::filesystem::file_size(out_path, size_error);
    summary.bytes = size_error ? 0 : static_cast<std::uint64_t>(size);
    summary.duration_ms = duration_ms_of(recording.frames_written());
    summary.sample_rate = kRecordingRate;
    summary.channels = format.channels;
    stop_sources(sources);
    return summary;
}

}  // namespace pallorin

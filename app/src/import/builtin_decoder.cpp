/*
 * Decodes the first audio track of a file with FFmpeg's libraries into a 16 kHz mono 16-bit WAV,
 * and reports a track's rate and stated duration without decoding. open_container reads the file
 * through its own descriptor and callbacks, probes the container and picks the track; probe_audio
 * and decode_to_wav both start there. decode_to_wav sends that track's packets to the decoder, and
 * drain_frames turns each frame into mono floats that WavSink resamples, converts and appends.
 * Errors are marked as about the source or the destination, and pallorin_builtin_decoder hands
 * both functions out as the module's entry.
 */
#include "import/builtin_decoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/samplefmt.h>
}

#include "common/os_error.hpp"
#include "common/wav_writer.hpp"
#include "import/audio_import.hpp"

namespace pallorin {
namespace {

// Every destination is written at this rate; WavSink resamples anything else to it, and
// decode_to_wav turns written samples into milliseconds with it.
constexpr std::uint32_t kTargetRate = 16000;
// Size of the buffer given to the I/O context, allocated with av_malloc so the library's own free
// functions can release it.
constexpr std::size_t kIoBufferBytes = 64 * 1024;
// A reader that keeps failing without reaching the end of the stream is given up on after this
// many failed reads in a row; every read that succeeds starts the count again.
constexpr int kMaxFailedReadsInARow = 10'000;

// Texts of source errors; kCouldNotOpen is followed by the system's text for the error number.
constexpr const char* kCouldNotOpen = "Couldn't open the audio file: ";
constexpr const char* kNoAudioTrack = "That file has no audio track.";
constexpr const char* kNoSampleRate = "That audio file doesn't include a sample rate.";
constexpr const char* kNoDecoder = "Pallorin doesn't include a decoder for that audio codec.";
constexpr const char* kNoSamples = "That audio file didn't contain any samples.";

// Sets about_source to true; destination_error sets it false, for failures writing the WAV.
std::unexpected<DecodeError> source_error(std::string text) {
    return std::unexpected(DecodeError{std::move(text), true});
}
std::unexpected<DecodeError> destination_error(std::string text) {
    return std::unexpected(DecodeError{std::move(text), false});
}

// Called from each open_container; call_once sets the level a single time even when imports open
// files on several threads at once.
void quiet_library_once() {
    static std::once_flag once;
    // The library would otherwise print every damaged frame on our standard error.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The library reads the source only through these callbacks, never by opening a name itself.
int read_source(void* opaque, std::uint8_t* buffer, int size) {
    // opaque is the address of the SourceFile's fd, as given to avio_alloc_context.
    int fd = *static_cast<int*>(opaque);
    while (true) {
        ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        // A read of zero bytes is the end of the file, which the library expects as AVERROR_EOF
        // rather than 0.
        if (got == 0) return AVERROR_EOF;
        // Interrupted reads are tried again; any other failure goes back as the library's form of
        // errno.
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
    int fd = *static_cast<int*>(opaque);
    // AVSEEK_SIZE asks only for the stream's length, answered from fstat without moving the
    // position.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return AVERROR(errno);
        return info.st_size;
    }
    // AVSEEK_FORCE is a flag for the library, not an lseek whence, so it is masked off before
    // lseek sees it.
    off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    if (at < 0) return AVERROR(errno);
    return at;
}

// A container that names other files (playlists, concatenation lists) gets none of them.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Closes the descriptor when destroyed; OpenedContainer keeps it behind a unique_ptr so the fd's
// address, which the I/O callbacks hold, stays put when the container is moved.
struct SourceFile {
    int fd = -1;
    ~SourceFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Frees the buffer the context holds at that moment, then the context; with custom I/O, closing
// the format context leaves both alone.
struct IoDeleter {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Each frame of a decoded buffer as one mono sample: its channels' samples, scaled to [-1, 1] by
// the usual rule of their format, summed in channel order and divided by the channel count.
template <class Sample, class ToFloat>
void mix_to_mono(const AVFrame& frame, bool planar, int channels, ToFloat to_float, std::vector<float>& mono) {
    // Dividing by the channel count averages the channels, e.g. left 0.5 and right -0.1 give 0.2.
    const float divisor = static_cast<float>(channels);
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    mono.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            // Planar formats keep channel c in plane c at index i; packed formats interleave all
            // channels in plane 0, so channel 1 of stereo sample 3 sits at 3 * 2 + 1 = 7.
            const auto* samples = reinterpret_cast<const Sample*>(frame.extended_data[planar ? c : 0]);
            sum += to_float(samples[planar ? i : i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)]);
        }
        mono[i] = sum / divisor;
    }
}

// False for a sample format this code does not know (none is left out today).
bool frame_to_mono(const AVFrame& frame, int channels, std::vector<float>& mono) {
    // av_get_packed_sample_fmt folds each planar format onto its packed twin, so one case serves
    // both layouts and planar chooses the indexing.
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format)) {
        // Unsigned 8-bit is centred on 128: 0 maps to -1, 128 to 0, 255 to about 0.992.
        case AV_SAMPLE_FMT_U8:
            mix_to_mono<std::uint8_t>(
                frame, planar, channels, [](std::uint8_t s) { return (static_cast<float>(s) - 128.0f) / 128.0f; },
                mono);
            return true;
        case AV_SAMPLE_FMT_S16:
            mix_to_mono<std::int16_t>(
                frame, planar, channels, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; }, mono);
            return true;
        case AV_SAMPLE_FMT_S32:
            mix_to_mono<std::int32_t>(
                frame, planar, channels, [](std::int32_t s) { return static_cast<float>(s) / 2147483648.0f; }, mono);
            return true;
        case AV_SAMPLE_FMT_S64:
            mix_to_mono<std::int64_t>(
                frame, planar, channels,
                [](std::int64_t s) { return static_cast<float>(static_cast<double>(s) / 9223372036854775808.0); },
                mono);
            return true;
        case AV_SAMPLE_FMT_FLT:
            mix_to_mono<float>(
                frame, planar, channels, [](float s) { return s; }, mono);
            return true;
        case AV_SAMPLE_FMT_DBL:
            mix_to_mono<double>(
                frame, planar, channels, [](double s) { return static_cast<float>(s); }, mono);
            return true;
        default:
            return false;
    }
}

// Mono samples to 16 kHz to the destination file, which is made when the first sample arrives.
class WavSink {
public:
    // max(source_rate, 1) keeps a zero rate out of the resampler; a source already at 16 kHz skips
    // it and passes samples straight through.
    WavSink(const std::filesystem::path& destination, std::uint32_t source_rate)
        : destination_(destination),
          resampler_(std::max<std::uint32_t>(source_rate, 1), kTargetRate),
          resample_(source_rate != kTargetRate) {}

    std::expected<void, std::string> add(std::span<const float> mono) {
        // Counts source samples before resampling; decode_to_wav checks this count, not written,
        // to decide the file had no samples.
        mono_count_ += mono.size();
        std::span<const float> at_target = mono;
        if (resample_) {
            resampled_.clear();
            resample_linear(resampler_, mono, resampled_);
            at_target = resampled_;
        }
        // With no output for this call (empty input, or none from the resampler yet) nothing is
        // written and the destination is not created.
        if (at_target.empty()) return {};
        // The destination is created, truncating any old file, only once the first output sample
        // exists.
        if (!writer_) {
            auto created = WavWriter::create(destination_, WavFormat{1, kTargetRate, 16}, WavCreate::Truncate);
            if (!created) return std::unexpected(created.error());
            writer_.emplace(std::move(*created));
        }
        // Past what the header can describe the file would be unreadable: stop before writing.
        if ((written_ + at_target.size()) * sizeof(std::int16_t) > kWavMaxDataBytes) {
            // Checked against what this call would add, so the file stops short of the limit
            // instead of passing it.
            return std::unexpected(std::string(kImportTooLong));
        }
        pcm_.resize(at_target.size());
        std::ranges::transform(at_target, pcm_.begin(), pcm16_from_float);
        // written_ counts 16-bit samples, one per 1/16000 s; the returned duration is computed
        // from it.
        written_ += pcm_.size();
        return writer_->write_samples(pcm_);
    }

    std::expected<void, std::string> finish() {
        // A sink that never created its file has nothing to finalize and succeeds.
        if (!writer_) return {};
        return writer_->finalize();
    }

    std::uint64_t mono_count() const { return mono_count_; }
    std::uint64_t written() const { return written_; }

private:
    std::filesystem::path destination_;
    LinearResampler resampler_;
    bool resample_;
    std::optional<WavWriter> writer_;
    std::vector<float> resampled_;
    std::vector<std::int16_t> pcm_;
    std::uint64_t mono_count_ = 0;
    std::uint64_t written_ = 0;
};

// More: the decoder wants another packet. Stop: it has ended or failed, and reading stops.
enum class Drain { More, Stop };

// Takes every frame the decoder has ready. A decode error passes over the rest of the packet.
std::expected<Drain, std::string> drain_frames(AVCodecContext& decoder, AVFrame& frame, WavSink& sink,
                                               std::vector<float>& mono) {
    while (true) {
        int rc = avcodec_receive_frame(&decoder, &frame);
        // EAGAIN means every ready frame has been taken and the decoder needs input.
        if (rc == AVERROR(EAGAIN)) return Drain::More;
        // A damaged frame is treated like waiting for input, so one bad spot does not end the
        // import.
        if (rc == AVERROR_INVALIDDATA) return Drain::More;
        if (rc < 0) return Drain::Stop;  // the end after a flush, or an error that ends the loop

        const int channels = frame.ch_layout.nb_channels;
        // Frames with no channels or no samples, or in a format frame_to_mono does not know, are
        // dropped without ending the decode.
        if (channels > 0 && frame.nb_samples > 0 && frame_to_mono(frame, channels, mono)) {
            auto added = sink.add(mono);
            // The reused frame is unreferenced before any write error is returned, so it holds no
            // buffers either way.
            av_frame_unref(&frame);
            if (!added) return std::unexpected(added.error());
            continue;
        }
        av_frame_unref(&frame);
    }
}

// Read failures that may pass on a later try; decode_to_wav skips them like damaged data, up to
// its limit in a row.
bool is_input_error(int rc) { return rc == AVERROR(EIO) || rc == AVERROR(EAGAIN) || rc == AVERROR(EINTR); }

// An opened container and the track an import takes from it.
struct OpenedContainer {
    std::unique_ptr<SourceFile> file = std::make_unique<SourceFile>();
    std::unique_ptr<AVIOContext, IoDeleter> io;
    std::unique_ptr<AVFormatContext, FormatDeleter> format;
    // Points into format's stream list, so it is valid only while format is open. Members are
    // destroyed in reverse order: format closes before io is freed, and the descriptor is closed
    // last.
    const AVStream* track = nullptr;
};

std::expected<OpenedContainer, DecodeError> open_container(const std::filesystem::path& source) {
    quiet_library_once();

    OpenedContainer opened_container;
    SourceFile& file = *opened_container.file;
    // O_CLOEXEC keeps the descriptor out of any program the process starts.
    file.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return source_error(kCouldNotOpen + os_error_text(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return source_error(kCouldNotOpen + os_error_text(errno));
    // A directory or device can open but is not a file to import; any such type is reported with
    // EISDIR's text.
    if (!S_ISREG(info.st_mode)) return source_error(kCouldNotOpen + os_error_text(EISDIR));

    auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (io_buffer == nullptr) return source_error(kCouldNotDecode);
    // A read-only context (write flag 0, no write callback) whose callbacks receive &file.fd.
    opened_container.io.reset(avio_alloc_context(io_buffer, kIoBufferBytes, 0, &file.fd, read_source, nullptr, seek_source));
    if (!opened_container.io) {
        // The context was not made, so it never took the buffer; it is freed here.
        av_free(io_buffer);
        return source_error(kCouldNotDecode);
    }

    // The probe: the content decides, with the file's extension as a hint (the name is used for
    // nothing else, since every byte comes through our own reader).
    AVFormatContext* opened = avformat_alloc_context();
    if (opened == nullptr) return source_error(kCouldNotDecode);
    opened->pb = opened_container.io.get();
    // AVFMT_FLAG_CUSTOM_IO marks pb as the caller's, so closing the format context leaves it to
    // IoDeleter.
    opened->flags |= AVFMT_FLAG_CUSTOM_IO;
    opened->io_open = refuse_nested_open;
    // On failure avformat_open_input frees the context it was given, so format takes ownership
    // only after success.
    if (avformat_open_input(&opened, source.c_str(), nullptr, nullptr) < 0) return source_error(kCouldNotDecode);
    opened_container.format.reset(opened);
    // Containers that list their tracks only as packets arrive (MPEG streams, raw AAC) need this;
    // a failure here still leaves whatever it found.
    (void)avformat_find_stream_info(opened_container.format.get(), nullptr);

    for (unsigned i = 0; i < opened_container.format->nb_streams; ++i) {
        const AVStream* stream = opened_container.format->streams[i];
        // The first audio track with a known codec, in the container's order, is taken; the rest
        // are ignored.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->codec_id != AV_CODEC_ID_NONE) {
            opened_container.track = stream;
            break;
        }
    }
    if (opened_container.track == nullptr) return source_error(kNoAudioTrack);
    // A rate of zero or less gives the resampler and the duration nothing to work from.
    if (opened_container.track->codecpar->sample_rate <= 0) return source_error(kNoSampleRate);
    return opened_container;
}

}  // namespace

// Opens the container just as an import would, with no decoder, and closes it when opened goes out
// of scope.
std::optional<AudioProbe> probe_audio(const std::filesystem::path& source) {
    auto opened = open_container(source);
    if (!opened) return std::nullopt;
    AudioProbe probe;
    probe.sample_rate = static_cast<std::uint32_t>(opened->track->codecpar->sample_rate);
    const AVStream& track = *opened->track;
    // The track's own duration comes first, rescaled from its time base: 441000 ticks at 1/44100
    // give 10000 ms.
    if (track.duration > 0 && track.time_base.den > 0 && track.time_base.num > 0) {
        probe.duration_ms = static_cast<std::uint64_t>(
            av_rescale_q(track.duration, track.time_base, AVRational{1, 1000}));
    } else if (opened->format->duration > 0) {
        // Else the container's, in AV_TIME_BASE units (microseconds): 12345678 becomes 12345 ms.
        // Without either, duration_ms stays empty.
        probe.duration_ms = static_cast<std::uint64_t>(opened->format->duration / (AV_TIME_BASE / 1000));
    }
    return probe;
}

std::expected<std::uint64_t, DecodeError> decode_to_wav(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination) {
    auto opened = open_container(source);
    if (!opened) return std::unexpected(opened.error());
    auto& format = opened->format;
    const AVStream* track = opened->track;
    const auto rate = static_cast<std::uint32_t>(track->codecpar->sample_rate);

    // A decoder that can't be found, configured or opened is reported the same way, as a missing
    // decoder.
    const AVCodec* codec = avcodec_find_decoder(track->codecpar->codec_id);
    if (codec == nullptr) return source_error(kNoDecoder);
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), track->codecpar) < 0) return source_error(kNoDecoder);
    // The decoder is given the track's time base, in which the packets' timestamps are expressed.
    decoder->pkt_timebase = track->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return source_error(kNoDecoder);

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return source_error(kCouldNotDecode);

    WavSink sink(destination, rate);
    std::vector<float> mono;
    // Failed reads in a row; each successful read resets it.
    int failed_reads = 0;
    bool decoding = true;
    while (decoding) {
        int rc = av_read_frame(format.get(), packet.get());
        if (rc < 0) {
            if (rc == AVERROR_EOF) break;
            // Damaged data and the input errors above are skipped; any other error, or too many in
            // a row, ends reading but keeps what was decoded, which the flush and finish below
            // still complete.
            bool passable = rc == AVERROR_INVALIDDATA || is_input_error(rc);
            if (!passable || ++failed_reads >= kMaxFailedReadsInARow) break;
            continue;
        }
        failed_reads = 0;
        // Packets of other tracks are released unread.
        if (packet->stream_index != track->index) {
            av_packet_unref(packet.get());
            continue;
        }
        rc = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        // A packet rejected as damaged is dropped and reading goes on; other errors end the loop,
        // except EAGAIN, which still goes on to take ready frames.
        if (rc == AVERROR_INVALIDDATA) continue;
        if (rc < 0 && rc != AVERROR(EAGAIN)) break;
        auto drained = drain_frames(*decoder, *frame, sink, mono);
        // drain_frames fails only when writing the WAV fails, so this is a destination error.
        if (!drained) return destination_error(drained.error());
        decoding = *drained == Drain::More;
    }
    // Frames the decoder still holds back.
    if (avcodec_send_packet(decoder.get(), nullptr) >= 0) {
        // The null packet put the decoder into draining; drain_frames takes frames until the
        // decoder reports its end.
        auto drained = drain_frames(*decoder, *frame, sink, mono);
        if (!drained) return destination_error(drained.error());
    }

    // No source sample at all means the file had nothing to import, an error about the source.
    if (sink.mono_count() == 0) return source_error(kNoSamples);
    if (auto finished = sink.finish(); !finished) return destination_error(finished.error());
    // Milliseconds from samples written at 16 kHz, rounded down: 160000 samples give 10000 ms, 15
    // give 0.
    return sink.written() * 1000 / kTargetRate;
}

}  // namespace pallorin

// The module's one exported symbol; everything else in it stays hidden.
extern "C" __attribute__((visibility("default"))) const pallorin::BuiltinDecoderEntry* pallorin_builtin_decoder() {
    // A function-local static, so the address handed out stays valid while the module stays
    // loaded.
    static const pallorin::BuiltinDecoderEntry entry{&pallorin::decode_to_wav, &pallorin::probe_audio};
    return &entry;
}

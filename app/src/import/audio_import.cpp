#include "import/audio_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include "common/os_error.hpp"
#include "common/unicode_space.hpp"
#include "common/utf8.hpp"
#include "common/wav_reader.hpp"
#include "common/wav_writer.hpp"
#include "import/builtin_decoder.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

constexpr std::array<std::string_view, 13> kAcceptedExtensions{"wav",  "wave", "mp3", "m4a",  "aac",  "ogg", "oga",
                                                               "flac", "webm", "mp4", "mpeg", "mpga", "opus"};

constexpr const char* kFfmpegEnv = "PALLORIN_FFMPEG";
constexpr const char* kFfmpegName = "ffmpeg";
constexpr const char* kWhichName = "which";
// Where execvp looks when PATH is unset.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";
constexpr std::chrono::seconds kWhichTimeout{10};
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

constexpr std::uint32_t kImportRate = 16000;
// Below this a file is taken for a broken header, not for audio: every input sample would become
// more than 16 samples of the recording.
constexpr std::uint32_t kMinImportRate = 1000;
// The longest recording whose 16-bit mono samples a WAV header can describe.
constexpr std::uint64_t kMaxImportMs = kWavMaxDataBytes / 2 / (kImportRate / 1000);
constexpr WavShape kImportSpec{1, kImportRate, 16, WavSampleKind::Integer};

constexpr const char* kCouldNotCopy = "Couldn't copy the audio file: ";
constexpr const char* kCouldNotReadConverted = "Couldn't read the converted WAV: ";
constexpr const char* kFfmpegNote = " FFmpeg is on this PC but couldn't convert that file.";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so a failing close is seen.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::expected<void, std::string> copy_bytes(const std::filesystem::path& source,
                                            const std::filesystem::path& destination) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(os_error_text(errno));
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return std::unexpected(os_error_text(errno));
    std::vector<char> buffer(kCopyBufferBytes);
    while (true) {
        ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t written = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return std::unexpected(os_error_text(errno));
            done += written;
        }
    }
    if (!out.close()) return std::unexpected(os_error_text(errno));
    return {};
}

// The first executable regular file of that name in PATH.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name) {
    std::string search = env_get("PATH").value_or(kDefaultSearchPath);
    std::string_view rest = search;
    while (true) {
        auto colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Runs FFmpeg over the pair; true when it ended with success.
bool run_ffmpeg(const std::filesystem::path& program, const std::filesystem::path& source,
                const std::filesystem::path& destination) {
    SpawnOptions options;
    // "file:" keeps a name that starts with "-" or holds a ":" a plain local path.
    // clang-format off
    options.argv = {program.string(), "-nostdin", "-y", "-protocol_whitelist", "file",
                    "-i", "file:" + source.string(),
                    "-ac", "1", "-ar", "16000", "-sample_fmt", "s16",
                    "file:" + destination.string()};
    // clang-format on
    // Killed at the program's exit, before the unfinished destination is removed.
    options.ends_with_program = true;
    auto run = run_to_end(options);
    return run && run->exited_ok();
}

// The duration of a WAV that already is 16 kHz mono 16-bit integer PCM; nothing for any other
// file. The reader is closed again before the copy.
std::optional<std::uint64_t> copyable_duration(const std::filesystem::path& source) {
    auto wav = WavReader::open(source);
    if (!wav || wav->shape() != kImportSpec) return std::nullopt;
    return wav->sample_count() / (kImportRate / 1000);
}

bool converted_cut_short(const std::filesystem::path& destination) {
    auto reader = WavReader::open(destination);
    return reader && reader->data_cut_short();
}

std::expected<std::uint64_t, std::string> duration_of_converted(const std::filesystem::path& destination) {
    auto reader = WavReader::open(destination);
    if (!reader) return std::unexpected(kCouldNotReadConverted + reader.error());
    std::uint64_t rate = std::max<std::uint64_t>(reader->shape().sample_rate, 1);
    std::uint64_t channels = std::max<std::uint64_t>(reader->shape().channels, 1);
    return reader->sample_count() * 1000 / (rate * channels);
}

}  // namespace

bool is_accepted_audio_name(const std::filesystem::path& source) {
    std::string extension = source.filename().extension().string();
    if (extension.size() < 2) return false;  // none, or a name ending in "."
    std::string_view bare = std::string_view(extension).substr(1);
    return std::ranges::any_of(kAcceptedExtensions,
                               [&](std::string_view accepted) { return equals_ignoring_ascii_case(bare, accepted); });
}

std::optional<std::filesystem::path> find_ffmpeg() {
    if (auto named = env_get(kFfmpegEnv); named && is_valid_utf8(*named) && is_regular_file_following_links(*named)) {
        return std::filesystem::path(*named);
    }
    auto which = find_on_search_path(kWhichName);
    if (!which) return std::nullopt;
    SpawnOptions options;
    options.argv = {which->string(), kFfmpegName};
    options.pipe_stdout = true;
    auto run = run_to_end(options, kWhichTimeout);
    if (!run || !run->exited_ok()) return std::nullopt;

    std::string text = utf8_lossy(run->out);
    std::string_view line = text;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.empty()) return std::nullopt;
    return std::filesystem::path(std::string(line));
}

std::expected<std::uint64_t, std::string> convert_audio(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination) {
    if (!is_accepted_audio_name(source)) return std::unexpected(std::string(kNotAnAudioFormat));

    // Already what a recording is: the bytes go over unchanged.
    if (auto duration = copyable_duration(source)) {
        if (auto copied = copy_bytes(source, destination); !copied) {
            return std::unexpected(kCouldNotCopy + copied.error());
        }
        return *duration;
    }

    // What the file states decides before any route writes: a tiny rate turns a few bytes into
    // gigabytes at 16 kHz, and a recording past 4 GiB has no header that could describe it.
    if (auto probe = probe_audio(source)) {
        if (probe->sample_rate < kMinImportRate) {
            return std::unexpected("That audio file's sample rate of " + std::to_string(probe->sample_rate) +
                                   " Hz is too low to import.");
        }
        if (probe->duration_ms && *probe->duration_ms > kMaxImportMs) return std::unexpected(std::string(kImportTooLong));
    }

    if (auto ffmpeg = find_ffmpeg();
        ffmpeg && run_ffmpeg(*ffmpeg, source, destination) && is_regular_file_following_links(destination)) {
        std::error_code ec;
        if (std::filesystem::file_size(destination, ec) > kWavHeaderBytes + kWavMaxDataBytes && !ec) {
            return std::unexpected(std::string(kImportTooLong));
        }
        // FFmpeg ends with success even when the disk filled under it, leaving a header that
        // states more than the file holds: that run failed, and the built-in route says why.
        if (!converted_cut_short(destination)) return duration_of_converted(destination);
    }

    // FFmpeg ended by the program's exit, or not started because of it: the exit removes the
    // destination, which the built-in route would only write again.
    if (program_exit_begun()) return std::unexpected(os_error_text(ECANCELED));
    auto decoded = decode_to_wav(source, destination);
    if (decoded) return *decoded;
    if (decoded.error().about_source && find_ffmpeg()) return std::unexpected(decoded.error().text + kFfmpegNote);
    return std::unexpected(decoded.error().text);
}

}  // namespace pallorin

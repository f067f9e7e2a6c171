// One whisper-cli run: the child, its progress reader and the reading of its JSON document.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/os_error.hpp"
#include "core/leftovers.hpp"
#include "core/private_folder.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "whisper/segments.hpp"
#include "whisper/transcribe.hpp"
#include "whisper/whisper_output.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 80ms;
// After a successful exit the reader normally meets the end of the pipe at once; a program
// that left a child holding the pipe open is not waited for longer than this.
constexpr auto kReaderDrainWait = 2s;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::uint32_t kMaxPercent = 100;
// More changes than a whole run prints (0 to 100), so a real run loses none even when the
// window takes none until the end.
constexpr std::size_t kMaxQueuedPercents = 128;
// whisper-cli's document for a three-hour meeting is a few MB, and even the longest recording a
// WAV file can hold (about 37 hours of 16 kHz mono) stays well under 10 MB. A document past this
// bound is no transcript but a file gone wrong; refusing it keeps memory bounded, since the text
// is held whole and copied once more when it needs mending.
constexpr std::uint64_t kMaxTranscriptBytes = std::uint64_t{64} << 20;
constexpr const char* kThreads = "4";
constexpr const char* kNoSpeechThreshold = "0.8";
constexpr const char* kLibraryPathVar = "LD_LIBRARY_PATH";

constexpr const char* kStartFailed = "Couldn't start Whisper: ";
constexpr const char* kStoppedUnexpectedly = "Whisper stopped unexpectedly: ";
constexpr const char* kRunFailed = "Whisper couldn't transcribe that recording.";
constexpr const char* kNoTranscript = "Whisper finished without a transcript.";
constexpr const char* kUnreadableTranscript = "Whisper's transcript couldn't be read.";

// The percentages between the reader thread and the polling loop. A real run prints a few
// dozen, and all of them are kept; a program that prints faster than the window takes them
// would grow the queue without end, so past its bound the newest value replaces the last one
// queued: the queue always ends with the latest percentage, which is the one that matters. The
// reader never waits on the loop; once the loop has gone, what the reader puts is dropped.
class PercentQueue {
public:
    void put(std::uint32_t percent) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return;
        if (values_.size() < kMaxQueuedPercents) {
            values_.push_back(percent);
        } else {
            values_.back() = percent;
        }
    }
    std::optional<std::uint32_t> take() {
        std::lock_guard lock(mutex_);
        if (values_.empty()) return std::nullopt;
        const auto value = values_.front();
        values_.pop_front();
        return value;
    }
    // What is queued now; values put later are left for another call.
    std::deque<std::uint32_t> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(values_, {});
    }
    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_done_ = true;
        ended_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        values_.clear();
    }
    void wait_for_sender(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, limit, [this] { return sender_done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::uint32_t> values_;
    bool receiver_gone_ = false;
    bool sender_done_ = false;
};

// Closes the receiving end whichever way run_whisper leaves.
struct ReceiverGuard {
    std::shared_ptr<PercentQueue> queue;
    ~ReceiverGuard() { queue->close_receiver(); }
};

// Reads whisper-cli's standard error line by line and queues each changed percentage. Lines
// are scanned as they arrive, so a line of any length costs no memory.
void read_whisper_progress(UniqueFd pipe, std::shared_ptr<PercentQueue> queue) {
    std::uint32_t last = 0;
    PercentLineScanner line;
    char buffer[kReadBuffer];
    for (;;) {
        const ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End of the stream, or a pipe that can no longer be read: either way nothing more comes.
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c != '\n') {
                line.feed(c);
                continue;
            }
            // whisper-cli has been seen to print 130% and 168%; past the end is the end.
            auto percent = line.finish();
            if (percent) percent = std::min(*percent, kMaxPercent);
            if (percent && *percent != last) {
                queue->put(*percent);
                last = *percent;
            }
            line = PercentLineScanner{};
        }
    }
    queue->close_sender();
}

std::vector<std::string> whisper_environment(const std::filesystem::path& whisper_cli) {
    auto environment = env_snapshot();
    const auto folder = whisper_cli.parent_path();
    if (folder.empty()) return environment;
    const std::string prefix = std::string(kLibraryPathVar) + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + folder.string());
    return environment;
}

std::string language_argument(std::string_view language) {
    if (language == "en" || language == "es") return std::string(language);
    return "auto";
}

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

bool exited_with_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

enum class JsonUnread { Missing, TooLarge };

// whisper-cli's document, read only when the name is a regular file of its own (no link to
// follow, nothing that could block or never end) and only up to the bound.
std::expected<std::string, JsonUnread> read_whisper_json(const std::filesystem::path& path) {
    UniqueFd file;
    do {
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    } while (!file && errno == EINTR);
    if (!file) return std::unexpected(JsonUnread::Missing);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(JsonUnread::Missing);
    if (static_cast<std::uint64_t>(info.st_size) > kMaxTranscriptBytes) return std::unexpected(JsonUnread::TooLarge);

    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[kReadBuffer];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(JsonUnread::Missing);
        if (got == 0) return text;
        // The file may still be growing under a program that outlived the run.
        if (text.size() + static_cast<std::size_t>(got) > kMaxTranscriptBytes) {
            return std::unexpected(JsonUnread::TooLarge);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

std::expected<WhisperResult, std::string> run_whisper(const std::filesystem::path& whisper_cli,
                                                      const std::filesystem::path& model,
                                                      const std::filesystem::path& wav, std::string_view language,
                                                      const ProgressMapping& mapping, Shell& app,
                                                      std::string_view meeting_id, std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(std::string(kWorkStopped));
    // Each run writes into a folder of its own, removed with everything in it afterwards.
    auto folder = PrivateFolder::create(own_folder_prefix(kWhisperFolderKind));
    if (!folder) return std::unexpected(folder.error());
    const auto stem = folder->path() / ("note-" + std::to_string(now_ms()));

    SpawnOptions options;
    options.argv = {whisper_cli.string(), "-m",  model.string(), "-f",   wav.string(), "-l",
                    language_argument(language), "-oj", "-of", stem.string(), "-pp", "-nth",
                    kNoSpeechThreshold,          "-nf", "-t",  kThreads};
    options.env = whisper_environment(whisper_cli);
    options.pipe_stderr = true;
    options.ends_with_program = true;
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(kStartFailed + child.error());
    // Declared after the child, so it is gone before the child is let go: the group it kills is
    // still the run's, since the leader is not reaped while its ChildProcess lives.
    std::stop_callback end_on_stop(stop, [&child] { child->kill(SIGKILL, true); });

    auto queue = std::make_shared<PercentQueue>();
    ReceiverGuard receiver{queue};
    try {
        std::thread(read_whisper_progress, std::move(child->stderr_fd()), queue).detach();
    } catch (const std::system_error&) {
        // Without its reader the run still works; it only reports no progress. Nothing reads the
        // pipe then, so closing our end lets whisper-cli's writes fail instead of block.
        queue->close_sender();
    }

    auto send = [&](std::uint32_t percent) { emit_transcribe_progress(app, meeting_id, mapping(percent)); };
    for (;;) {
        if (auto percent = queue->take()) {
            send(*percent);
            continue;
        }
        auto status = child->try_wait();
        if (!status) return std::unexpected(kStoppedUnexpectedly + status.error());
        if (!*status) {
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        if (!exited_with_success(**status)) return std::unexpected(std::string(kRunFailed));
        queue->wait_for_sender(kReaderDrainWait);
        // Only what is queued now: a program left holding the pipe may go on printing.
        for (const auto percent : queue->take_all()) send(percent);
        break;
    }

    const auto json_path = stem.string() + ".json";
    auto raw = read_whisper_json(json_path);
    if (!raw && raw.error() == JsonUnread::TooLarge) return std::unexpected(std::string(kUnreadableTranscript));
    if (!raw) return std::unexpected(std::string(kNoTranscript));
    auto document = read_whisper_document(lenient_json_text(std::move(*raw)));
    if (!document) return std::unexpected(std::string(kUnreadableTranscript));

    WhisperResult result;
    result.segments = merge_segments(drop_noise_segments(std::move(document->segments)));
    result.language = detected_language(*document);
    return result;
}

}  // namespace pallorin

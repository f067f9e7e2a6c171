/*
 * Streams a URL into a temporary file beside its target and puts it in place only after the whole
 * body is written and closed. A process-wide set of normalized path keys, guarded by one mutex and
 * condition variable, makes downloads that share a target or temporary name take turns.
 * download_file takes its TargetLock first, then creates the folder and the client. Its head
 * callback opens the file only for a 2xx answer, and its body callback writes each piece and feeds
 * DownloadProgress, which turns byte counts into bootstrap and model-download events.
 */
#include "download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "download/file_write.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "core/file_replace.hpp"

namespace pallorin {
namespace {

// The whole request may take up to six hours.
constexpr std::uint64_t kDownloadTimeoutSeconds = 21600;
constexpr std::size_t kReadBufferBytes = 262144;
constexpr const char* kUserAgent = "Pallorin";
constexpr const char* kSpeakersPhase = "speakers";
constexpr std::int32_t kNoPercent = -1;
constexpr int kMebibyteShift = 20;

std::string error_code_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The targets being downloaded right now, process-wide.
struct BusyTargets {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string> keys;
};

BusyTargets& busy_targets() {
    // Built once on first use, so every TargetLock in the process shares this one set.
    static BusyTargets targets;
    return targets;
}

std::string target_key(const std::filesystem::path& target) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(target, ec);
    // Keys are absolute and lexically normalized, so "dir/../x" and "x" give one entry; if
    // absolute() fails, the path is normalized as given. Symlinks are not resolved.
    return (ec ? target : absolute).lexically_normal().string();
}

}  // namespace

TargetLock::TargetLock(std::initializer_list<std::filesystem::path> files) {
    // Keys are computed before the mutex is taken, so path work never runs under the lock.
    for (const auto& file : files) keys_.push_back(target_key(file));
    auto& busy = busy_targets();
    std::unique_lock lock(busy.mutex);
    // The predicate is rechecked on every wakeup, and the keys are inserted under the same lock
    // that saw them free.
    busy.freed.wait(lock, [&] {
        return std::ranges::none_of(keys_, [&](const std::string& key) { return busy.keys.contains(key); });
    });
    busy.keys.insert(keys_.begin(), keys_.end());
}

TargetLock::~TargetLock() {
    auto& busy = busy_targets();
    {
        std::lock_guard lock(busy.mutex);
        for (const auto& key : keys_) busy.keys.erase(key);
    }
    // All waiters are woken because each one waits for different keys; the notify comes after the
    // mutex is released.
    busy.freed.notify_all();
}

void emit_bootstrap(Shell& app, BootstrapProgress progress) {
    nlohmann::ordered_json payload;
    payload["phase"] = std::move(progress.phase);
    payload["percent"] = progress.percent;
    payload["detail"] = std::move(progress.detail);
    app.emit(kBootstrapEvent, payload);
}

void emit_model_download(Shell& app, const ModelDownloadProgress& progress) {
    nlohmann::ordered_json payload;
    payload["name"] = progress.name;
    payload["pct"] = progress.pct;
    payload["done"] = progress.done;
    app.emit(kModelDownloadEvent, payload);
}

DownloadProgress::DownloadProgress(Shell& app, std::string_view phase, std::string_view label)
    : app_(app), phase_(phase), label_(label) {}

void DownloadProgress::set_length(std::optional<std::uint64_t> length) {
    // A length of 0 says nothing a percentage could use.
    length_ = length.value_or(0) == 0 ? std::nullopt : length;
}

void DownloadProgress::add(std::uint64_t bytes) {
    received_ += bytes;
    // A body longer than announced stays at 100.
    std::int32_t percent =
        length_ ? static_cast<std::int32_t>(std::min(received_, *length_) * 100 / *length_) : kNoPercent;
    // last_sent_ starts at -2, so the first call always sends. Without a length the percent is
    // always -1, so only that first call gets past here.
    if (percent == last_sent_) return;
    last_sent_ = percent;
    std::string detail(label_);
    // Without a length only the first piece reports, so its size is the figure shown.
    if (!length_) detail += " \u00B7 " + std::to_string(received_ >> kMebibyteShift) + " MB";
    emit_bootstrap(app_, BootstrapProgress{phase_, percent, std::move(detail)});
    if (phase_ == kSpeakersPhase) {
        emit_model_download(app_,
                            ModelDownloadProgress{"speakers", static_cast<std::uint32_t>(std::max(percent, 0)), false});
    }
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
    auto partial = target;
    partial.replace_extension("partial");
    return partial;
}

std::expected<void, std::string> download_file(Shell& app, std::string_view phase, const std::string& url,
                                               const std::filesystem::path& target, std::string_view label) {
    const auto partial = partial_path(target);
    // Taken before anything touches the disk, so two downloads of one target never truncate each
    // other's partial file.
    TargetLock hold({target, partial});

    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(error_code_text(ec));
    }

    auto client = http_client(kDownloadTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    client->set_user_agent(kUserAgent);

    UniqueFd file;
    DownloadProgress progress(app, phase, label);

    auto on_head = [&](const HttpHead& head) -> std::expected<void, std::string> {
        if (head.status < 200 || head.status > 299) {
            return std::unexpected("Download was refused (" + status_text(head.status) + ") for " + url);
        }
        // Opened only after a 2xx head, so a refused request creates no partial; O_TRUNC drops
        // what an earlier failed attempt left.
        file.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) return std::unexpected(os_error_text(errno));
        progress.set_length(head.content_length);
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        auto written = write_piece(file.get(), piece);
        // A failed write returns before progress counts the piece.
        if (!written) return written;
        progress.add(piece.size());
        return {};
    };

    auto fetched = client->get(url, kReadBufferBytes, on_head, on_body);
    if (!fetched) {
        // Only a transfer that got no response gets the "Download failed" prefix; any other
        // failure's text is passed on as it is.
        if (fetched.error().kind == HttpFailure::NoResponse) {
            return std::unexpected("Download failed: " + fetched.error().text);
        }
        return std::unexpected(fetched.error().text);
    }

    // release() hands the descriptor over so UniqueFd won't close it again; close is checked
    // because a write error can first surface here.
    if (::close(file.release()) != 0) return std::unexpected(os_error_text(errno));
    // On the disk before its name is: after a power cut the target is whole or absent.
    return put_in_place(partial, target);
}

}  // namespace pallorin

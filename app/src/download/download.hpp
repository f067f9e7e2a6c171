#pragma once
// Every file the program fetches during preparation or on demand (a Whisper model, the speaker
// models and program) goes through download_file: streamed into "<name>.partial" beside the
// target, renamed over the target once complete, progress sent as `bootstrap` events.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"

namespace pallorin {

inline constexpr std::string_view kBootstrapEvent = "bootstrap";
inline constexpr std::string_view kModelDownloadEvent = "model-download";

// Payload of `bootstrap`; all three keys are always written, in this order.
struct BootstrapProgress {
    std::string phase;     // "engine", "notes", "whisper", "speakers" or "ready"
    std::int32_t percent;  // 0 to 100, or -1 when no percentage applies
    std::string detail;    // may be empty
};

// Payload of `model-download`.
struct ModelDownloadProgress {
    std::string name;  // "speakers", or a Whisper model's name
    std::uint32_t pct;
    bool done;
};

// Sends one `bootstrap` event. A failed emission is nobody's failure.
void emit_bootstrap(Shell& app, BootstrapProgress progress);
void emit_model_download(Shell& app, const ModelDownloadProgress& progress);

// The target with its last extension replaced by "partial" (model.onnx -> model.partial,
// a.tar.bz2 -> a.tar.partial, a name without one gets ".partial" appended).
std::filesystem::path partial_path(const std::filesystem::path& target);

// Fetches url into target, sending `bootstrap` {phase, percent, label} whenever the whole-number
// percentage changes (one event with "label · N MB" when no length is announced), and also
// `model-download` for phase "speakers". A failure leaves the ".partial" file and never touches
// the target. Downloads of the same target from several threads run one after the other.
std::expected<void, std::string> download_file(Shell& app, std::string_view phase, const std::string& url,
                                               const std::filesystem::path& target, std::string_view label);

// The progress events of one download: `bootstrap` whenever the whole-number percentage
// changes (once, with "label · N MB", when no usable length is known), and `model-download`
// beside each for phase "speakers".
class DownloadProgress {
public:
    DownloadProgress(Shell& app, std::string_view phase, std::string_view label);
    // The length the response announced; 0 counts as none.
    void set_length(std::optional<std::uint64_t> length);
    // A piece of the body arrived.
    void add(std::uint64_t bytes);

private:
    static constexpr std::int32_t kNothingSentYet = -2;
    Shell& app_;
    std::string phase_;
    std::string_view label_;
    std::optional<std::uint64_t> length_;
    std::uint64_t received_ = 0;
    std::int32_t last_sent_ = kNothingSentYet;
};

// Holds the files of one download (its target and its temporary name) against every other
// download in this process until destroyed. All are taken at once, so two holders never wait
// for each other.
class TargetLock {
public:
    explicit TargetLock(std::initializer_list<std::filesystem::path> files);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

private:
    std::vector<std::string> keys_;
};

}  // namespace pallorin

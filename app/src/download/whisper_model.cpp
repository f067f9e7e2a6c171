/*
 * Downloads one of two ggml Whisper models into the data folder's models directory, from a hub
 * address that an environment variable can override. It follows download_file's shape: a
 * TargetLock on the target and its temporary, a head callback that opens the temporary only for a
 * 2xx answer, and a body callback that writes each piece. It reports only model-download events:
 * one per piece with a raw percentage, then a final 100 with done set once the temporary has been
 * put in place.
 */
#include "download/whisper_model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "common/os_error.hpp"
#include "download/download.hpp"
#include "download/file_write.hpp"
#include "platform/http_client.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "core/folders.hpp"
#include "core/file_replace.hpp"

namespace pallorin {
namespace {

constexpr const char* kModelHubEnv = "PALLORIN_MODEL_HUB_URL";
constexpr const char* kPublicModelHub = "https://huggingface.co/ggerganov";
constexpr const char* kModelPath = "/whisper.cpp/resolve/main/";
constexpr std::uint64_t kModelTimeoutSeconds = 1800;
constexpr std::size_t kPieceBytes = 65536;
constexpr const char* kTemporaryExtension = "part";

constexpr const char* kChooseModel = "Choose the small or base Whisper model.";
constexpr const char* kDownloadFailed = "Couldn't download the Whisper model.";
constexpr const char* kDownloadRefused = "The Whisper model download was refused.";

std::optional<std::string> model_file_name(std::string_view name) {
    // Any other name is rejected before any disk or network work.
    if (name == "small") return "ggml-small.bin";
    if (name == "base") return "ggml-base.bin";
    return std::nullopt;
}

// received × 100 ÷ announced, which a longer body takes above 100; 0 without a length.
std::uint32_t received_percent(std::uint64_t received, std::optional<std::uint64_t> length) {
    // A missing or zero length reports 0 for every piece.
    if (length.value_or(0) == 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping: past kMax/100 bytes the product is pinned at the largest
    // value.
    std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
    // Example: 5000 received against an announced 4000 gives 500000/4000 = 125, so an overlong
    // body reports above 100.
    std::uint64_t percent = scaled / *length;
    // The result is capped at the largest uint32 so the narrowing cast cannot wrap.
    return percent > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(percent);
}

}  // namespace

std::string whisper_model_url(std::string_view file_name) {
    std::string hub = env_get(kModelHubEnv).value_or(kPublicModelHub);
    while (!hub.empty() && hub.back() == '/') hub.pop_back();
    return hub + kModelPath + std::string(file_name);
}

std::expected<void, std::string> download_whisper_model(Shell& app, const std::filesystem::path& data_dir,
                                                        std::string_view name) {
    auto file_name = model_file_name(name);
    if (!file_name) return std::unexpected(std::string(kChooseModel));
    const std::string url = whisper_model_url(*file_name);

    const auto models = data_dir / kModelsFolder;
    std::error_code ec;
    std::filesystem::create_directories(models, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const auto target = models / *file_name;
    auto temporary = target;
    // ggml-small.bin becomes ggml-small.part, not download_file's ".partial" name, so the lock
    // below covers this temporary, not the one download_file would use.
    temporary.replace_extension(kTemporaryExtension);

    // Taken after the folder exists but before the temporary is opened, so a concurrent download
    // of the same model waits here.
    TargetLock hold({target, temporary});
    auto client = http_client(kModelTimeoutSeconds);
    if (!client) return std::unexpected(client.error());

    UniqueFd file;
    std::optional<std::uint64_t> length;
    std::uint64_t received = 0;
    const std::string model_name(name);

    auto on_head = [&](const HttpHead& head) -> std::expected<void, std::string> {
        if (head.status < 200 || head.status > 299) return std::unexpected(std::string(kDownloadRefused));
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) return std::unexpected(os_error_text(errno));
        length = head.content_length;
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        if (auto written = write_piece(file.get(), piece); !written) return written;
        received += piece.size();
        // An event goes out for every piece, even when the percentage has not changed.
        emit_model_download(app, ModelDownloadProgress{model_name, received_percent(received, length), false});
        return {};
    };

    auto fetched = client->get(url, kPieceBytes, on_head, on_body);
    if (!fetched) {
        // A transfer with no response gets the fixed download text; other failures keep the
        // client's text, such as kDownloadRefused from on_head.
        if (fetched.error().kind == HttpFailure::NoResponse) return std::unexpected(std::string(kDownloadFailed));
        return std::unexpected(fetched.error().text);
    }

    if (::close(file.release()) != 0) return std::unexpected(os_error_text(errno));
    if (auto placed = put_in_place(temporary, target); !placed) return std::unexpected(placed.error());
    // The done event is sent only after put_in_place succeeds; a failure before this leaves
    // listeners with no done event.
    emit_model_download(app, ModelDownloadProgress{model_name, 100, true});
    return {};
}

}  // namespace pallorin

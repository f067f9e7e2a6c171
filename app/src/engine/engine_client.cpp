#include "engine/engine_client.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/unicode_space.hpp"
#include "common/utf8.hpp"
#include "core/json_text.hpp"
#include "engine/line_reader.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"

namespace pallorin {
namespace {

constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:11435";
constexpr const char* kBrokenOff = "The local model stopped answering before it finished.";
constexpr std::int64_t kContextTokens = 8192;
constexpr double kTemperature = 0.2;

std::atomic<std::uint64_t> timeout_override{0};

std::uint64_t timeout(std::uint64_t seconds) {
    std::uint64_t shorter = timeout_override.load();
    return shorter == 0 ? seconds : shorter;
}

std::string compact(const nlohmann::json& value) { return json_text(value); }

bool is_success(long status) { return status >= 200 && status <= 299; }

// A JSON object read from one answer line; nothing for any other line.
std::optional<nlohmann::json> parse_line(std::string_view line) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The text of an "error" member: the string itself, any other value as JSON.
std::optional<std::string> error_member(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find("error");
    if (found == value.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    return compact(*found);
}

std::uint64_t non_negative_integer(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return 0;
}

PullProgress pull_progress(const nlohmann::json& value) {
    if (!value.is_object() || value.empty()) return {};
    std::uint64_t total = non_negative_integer(value, "total");
    std::uint64_t completed = non_negative_integer(value, "completed");
    PullProgress progress;
    if (total != 0) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t scaled = completed > kMax / 100 ? kMax : completed * 100;
        progress.pct = static_cast<std::uint32_t>(scaled / total);
    }
    auto status = value.find("status");
    progress.done = status != value.end() && status->is_string() && status->get<std::string>() == "success";
    return progress;
}

// A marker for a callback that stopped the transfer on purpose (the stream's last line).
constexpr const char* kFinished = "\x01finished";

}  // namespace

std::string engine_base_url() {
    std::string base = kDefaultBaseUrl;
    if (auto value = env_get("PALLORIN_OLLAMA_URL"); value && is_valid_utf8(*value)) base = std::move(*value);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::expected<std::vector<InstalledModel>, std::string> installed_models() {
    auto client = http_client(timeout(kModelListTimeoutSeconds));
    if (!client) return std::unexpected(client.error());
    std::string body;
    auto answer = client->get(
        engine_base_url() + "/api/tags", kStreamBufferBytes, [](const HttpHead&) -> std::expected<void, std::string> { return {}; },
        [&body](std::span<const char> piece) -> std::expected<void, std::string> {
            body.append(piece.data(), piece.size());
            return {};
        });
    if (!answer) {
        if (answer.error().kind == HttpFailure::NoResponse) return std::unexpected(std::string(kEngineNotRunning));
        return std::unexpected(answer.error().text);
    }

    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("error decoding response body: " + std::string(e.what()));
    }

    std::vector<InstalledModel> models;
    if (!value.is_object()) return models;
    auto list = value.find("models");
    if (list == value.end() || !list->is_array()) return models;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string() || !entry.contains("size")) continue;
        models.push_back({name->get<std::string>(), non_negative_integer(entry, "size")});
    }
    return models;
}

std::string generation_request_body(const std::string& model, const std::string& system, const std::string& prompt) {
    nlohmann::json request = {
        {"model", model},
        {"options", {{"num_ctx", kContextTokens}, {"temperature", kTemperature}}},
        {"prompt", prompt},
        {"stream", true},
        {"system", system},
    };
    return compact(request);
}

std::expected<std::string, std::string> generate(const std::string& model, const std::string& system,
                                                 const std::string& prompt, const PieceFn& on_piece) {
    auto client = http_client(timeout(kGenerateTimeoutSeconds));
    if (!client) return std::unexpected(client.error());

    long status = 0;
    std::string refusal;  // the body of an answer outside 2xx
    std::string result;
    std::optional<std::string> failure;
    bool done = false;
    LineReader lines([&](std::string_view line) -> bool {
        auto value = parse_line(line);
        if (!value || !value->is_object()) return true;
        if (auto error = error_member(*value)) {
            failure = std::move(*error);
            return false;
        }
        auto response = value->find("response");
        if (response != value->end() && response->is_string()) {
            const auto& piece = response->get_ref<const std::string&>();
            if (!piece.empty()) {
                on_piece(piece);
                result += piece;
            }
        }
        auto last = value->find("done");
        if (last != value->end() && last->is_boolean() && last->get<bool>()) {
            done = true;
            return false;
        }
        return true;
    });

    auto answer = client->post_json(
        engine_base_url() + "/api/generate", generation_request_body(model, system, prompt), kStreamBufferBytes,
        [&status](const HttpHead& head) -> std::expected<void, std::string> {
            status = head.status;
            return {};
        },
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
            if (!is_success(status)) {
                refusal.append(piece.data(), piece.size());
                return {};
            }
            if (!lines.feed(std::string_view(piece.data(), piece.size()))) return std::unexpected(std::string(kFinished));
            return {};
        });

    if (!answer && answer.error().kind == HttpFailure::NoResponse) return std::unexpected(std::string(kEngineNotRunning));
    if (!is_success(status)) {
        if (answer && !refusal.empty()) return std::unexpected("The local model refused the request: " + utf8_lossy(refusal));
        return std::unexpected("The local model refused the request (" + status_text(status) + ").");
    }
    // A stream that ended cleanly may leave a last line without its line feed.
    if (answer && !done && !failure) lines.finish();
    if (failure) return std::unexpected(std::move(*failure));
    if (!done) return std::unexpected(std::string(kBrokenOff));
    if (is_blank(result)) return std::unexpected(std::string(kEmptySummary));
    return result;
}

std::expected<void, std::string> pull_model(const std::string& name, const PullLineFn& on_line) {
    auto client = http_client(timeout(kPullTimeoutSeconds));
    if (!client) return std::unexpected(client.error());

    const std::string refused = "Couldn't download " + name + ".";
    nlohmann::json request = {{"name", name}, {"stream", true}};
    long status = 0;
    bool done = false;
    std::optional<std::string> failure;
    LineReader lines([&](std::string_view line) -> bool {
        auto value = parse_line(line);
        if (!value) return true;
        auto progress = pull_progress(*value);
        on_line(progress);
        if (auto error = error_member(*value)) {
            failure = std::move(*error);
            return false;
        }
        done = progress.done;
        return !done;
    });

    auto answer = client->post_json(
        engine_base_url() + "/api/pull", compact(request), kStreamBufferBytes,
        [&status](const HttpHead& head) -> std::expected<void, std::string> {
            status = head.status;
            if (!is_success(status)) return std::unexpected(std::string(kFinished));
            return {};
        },
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
            if (!lines.feed(std::string_view(piece.data(), piece.size()))) return std::unexpected(std::string(kFinished));
            return {};
        });

    if (!answer && answer.error().kind == HttpFailure::NoResponse) return std::unexpected(std::string(kEngineNotRunning));
    if (!is_success(status)) return std::unexpected(refused);
    if (answer && !done && !failure) lines.finish();
    if (failure) return std::unexpected(std::move(*failure));
    if (!done) return std::unexpected(refused);
    return {};
}

EngineStatus engine_status() {
    EngineStatus status;
    auto client = http_client(timeout(kStatusTimeoutSeconds));
    if (!client) return status;
    long code = 0;
    std::string body;
    auto answer = client->get(
        engine_base_url() + "/api/version", kStreamBufferBytes,
        [&code](const HttpHead& head) -> std::expected<void, std::string> {
            code = head.status;
            if (!is_success(code)) return std::unexpected(std::string(kFinished));
            return {};
        },
        [&body](std::span<const char> piece) -> std::expected<void, std::string> {
            body.append(piece.data(), piece.size());
            return {};
        });
    if (!answer && answer.error().kind == HttpFailure::NoResponse) return status;
    status.running = is_success(code);
    if (status.running && answer) {
        auto value = nlohmann::json::parse(body, nullptr, false);
        if (value.is_object()) {
            auto version = value.find("version");
            if (version != value.end() && version->is_string()) status.version = version->get<std::string>();
        }
    }
    return status;
}

void set_engine_timeout_for_tests(std::uint64_t seconds) { timeout_override.store(seconds); }

}  // namespace pallorin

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
#include "engine/engine_streams.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"

namespace pallorin {
namespace {

constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:11435";
constexpr const char* kBrokenOff = "The local model stopped answering before it finished.";
constexpr std::int64_t kContextTokens = 8192;
constexpr double kTemperature = 0.2;

// Bodies kept whole. A real model list holds well under a kilobyte per installed model; a
// version answer or a refusal is one short JSON object. Past these the request is stopped,
// so an engine that never ends its answer holds neither memory nor the caller.
constexpr std::size_t kMaxListingBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxShortBodyBytes = std::size_t{64} << 10;
constexpr const char* kListingTooLong = "error decoding response body: the model list is longer than 8 MiB";

std::atomic<std::uint64_t> timeout_override{0};

std::uint64_t timeout(std::uint64_t seconds) {
    std::uint64_t shorter = timeout_override.load();
    return shorter == 0 ? seconds : shorter;
}

// Every engine request: a redirect is the engine's answer, never followed, so a request body
// (a whole transcript) reaches nothing but the engine's own address.
std::expected<HttpClient, std::string> engine_client(std::uint64_t seconds) {
    return http_client(timeout(seconds), Redirects::Stop);
}

std::string compact(const nlohmann::json& value) { return json_text(value); }

bool is_success(long status) { return status >= 200 && status <= 299; }
bool is_redirect(long status) { return status >= 300 && status <= 399; }

std::string refused_with_status(long status) {
    return "The local model refused the request (" + status_text(status) + ").";
}

// A marker for a callback that stopped the transfer on purpose (the stream's last line).
constexpr const char* kFinished = "\x01finished";
// A marker for a body that grew past its bound.
constexpr const char* kTooLong = "\x01too long";

// Keeps a whole body in `body`, stopping the request before it passes `limit` bytes.
HttpClient::BodyFn keep_body(std::string& body, std::size_t limit) {
    return [&body, limit](std::span<const char> piece) -> std::expected<void, std::string> {
        if (piece.size() > limit - body.size()) return std::unexpected(std::string(kTooLong));
        body.append(piece.data(), piece.size());
        return {};
    };
}

}  // namespace

std::string engine_base_url() {
    std::string base = kDefaultBaseUrl;
    if (auto value = env_get("PALLORIN_OLLAMA_URL"); value && is_valid_utf8(*value)) base = std::move(*value);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::expected<std::vector<InstalledModel>, std::string> installed_models() {
    auto client = engine_client(kModelListTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    long status = 0;
    std::string body;
    auto answer = client->get(
        engine_base_url() + "/api/tags", kStreamBufferBytes,
        [&status](const HttpHead& head) -> std::expected<void, std::string> {
            status = head.status;
            // Another status is read like a success; a redirect is no list at all.
            if (is_redirect(status)) return std::unexpected(std::string(kFinished));
            return {};
        },
        keep_body(body, kMaxListingBytes));
    if (!answer) {
        if (answer.error().kind == HttpFailure::NoResponse) return std::unexpected(std::string(kEngineNotRunning));
        if (answer.error().text == kTooLong) return std::unexpected(std::string(kListingTooLong));
        if (answer.error().text != kFinished) return std::unexpected(answer.error().text);
    }
    if (is_redirect(status)) return std::unexpected(refused_with_status(status));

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
    auto client = engine_client(kGenerateTimeoutSeconds);
    if (!client) return std::unexpected(client.error());

    long status = 0;
    std::string refusal;  // the body of an answer outside 2xx
    auto keep_refusal = keep_body(refusal, kMaxShortBodyBytes);
    GenerationStream lines([&](const std::string& piece) { on_piece(piece); });

    auto answer = client->post_json(
        engine_base_url() + "/api/generate", generation_request_body(model, system, prompt), kStreamBufferBytes,
        [&status](const HttpHead& head) -> std::expected<void, std::string> {
            status = head.status;
            return {};
        },
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
            if (!is_success(status)) return keep_refusal(piece);
            if (!lines.feed(std::string_view(piece.data(), piece.size()))) return std::unexpected(std::string(kFinished));
            return {};
        });

    if (!answer && answer.error().kind == HttpFailure::NoResponse) return std::unexpected(std::string(kEngineNotRunning));
    if (!is_success(status)) {
        if (answer && !refusal.empty()) return std::unexpected("The local model refused the request: " + utf8_lossy(refusal));
        return std::unexpected(refused_with_status(status));
    }
    // A stream that ended cleanly may leave a last line without its line feed. A line too long
    // to read stopped the stream before its end, like a broken connection.
    if (answer) lines.finish();
    if (lines.failure()) return std::unexpected(*lines.failure());
    if (!lines.done()) return std::unexpected(std::string(kBrokenOff));
    if (is_blank(lines.result())) return std::unexpected(std::string(kEmptySummary));
    return lines.result();
}

std::expected<void, std::string> pull_model(const std::string& name, const PullLineFn& on_line) {
    auto client = engine_client(kPullTimeoutSeconds);
    if (!client) return std::unexpected(client.error());

    const std::string refused = "Couldn't download " + name + ".";
    nlohmann::json request = {{"name", name}, {"stream", true}};
    long status = 0;
    PullStream lines(on_line);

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
    if (answer) lines.finish();
    if (lines.failure()) return std::unexpected(*lines.failure());
    if (!lines.done()) return std::unexpected(refused);
    return {};
}

EngineStatus engine_status() {
    EngineStatus status;
    auto client = engine_client(kStatusTimeoutSeconds);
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
        // A body too long to keep is one that is not JSON: the version stays empty.
        keep_body(body, kMaxShortBodyBytes));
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

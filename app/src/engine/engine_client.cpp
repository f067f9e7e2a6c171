#include "engine/engine_client.hpp"

#include "common/utf8.hpp"
#include "platform/env.hpp"

namespace pallorin {

std::string engine_base_url() {
    std::string base = "http://127.0.0.1:11435";
    if (auto value = env_get("PALLORIN_OLLAMA_URL"); value && is_valid_utf8(*value)) base = *value;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::expected<std::vector<InstalledModel>, std::string> installed_models() { return std::unexpected(std::string(kEngineNotRunning)); }

std::expected<std::string, std::string> generate(const std::string&, const std::string&, const std::string&,
                                                 const PieceFn&) {
    return std::unexpected(std::string(kEngineNotRunning));
}

std::expected<void, std::string> pull_model(const std::string&, const PullLineFn&) {
    return std::unexpected(std::string(kEngineNotRunning));
}

EngineStatus engine_status() { return {}; }

void set_engine_timeout_for_tests(std::uint64_t) {}

}  // namespace pallorin

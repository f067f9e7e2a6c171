// The commands of the notes engine: its status, its models, free generation and meeting notes.
#include <array>
#include <span>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "engine/engine_client.hpp"
#include "engine/notes.hpp"

namespace pallorin {
namespace {

// Builds its answer straight from engine_status with no error path, so the page always gets an
// object holding running and version.
Answer ai_status(AppState&, const nlohmann::json&) {
    EngineStatus status = engine_status();
    nlohmann::ordered_json answer;
    answer["running"] = status.running;
    answer["version"] = std::move(status.version);
    return answer;
}

// Each installed model becomes {"name","sizeBytes"} in the order installed_models gives; no models
// gives an empty array, and a failed listing gives its error text.
Answer ai_list_models(AppState&, const nlohmann::json&) {
    auto models = installed_models();
    if (!models) return std::unexpected(models.error());
    auto answer = nlohmann::ordered_json::array();
    for (auto& model : *models) {
        nlohmann::ordered_json entry;
        entry["name"] = std::move(model.name);
        entry["sizeBytes"] = model.size_bytes;
        answer.push_back(std::move(entry));
    }
    return answer;
}

Answer ai_ensure_model(AppState& state, const nlohmann::json& args) {
    auto name = required_text(args, "name", "ai_ensure_model");
    if (!name) return std::unexpected(name.error());
    // Each progress report of the pull goes to the page as a "model-pull" event carrying the
    // model's name, so pulls of different models can be told apart; the answer itself is null.
    auto pulled = pull_model(*name, [&](const PullProgress& progress) {
        nlohmann::json payload = {{"done", progress.done}, {"name", *name}, {"pct", progress.pct}};
        state.shell.emit("model-pull", payload);
    });
    if (!pulled) return std::unexpected(pulled.error());
    return nullptr;
}

Answer ai_generate(AppState& state, const nlohmann::json& args) {
    auto model = required_text(args, "model", "ai_generate");
    if (!model) return std::unexpected(model.error());
    auto prompt = required_text(args, "prompt", "ai_generate");
    if (!prompt) return std::unexpected(prompt.error());
    auto system = optional_text(args, "system", "ai_generate");
    if (!system) return std::unexpected(system.error());
    // An absent or null system argument is passed as empty text. Each generated piece goes out as
    // an "ai-token" event with done false, while the whole text comes back as one JSON string.
    auto text = generate(*model, system->value_or(""), *prompt, [&](std::string_view piece) {
        nlohmann::json payload = {{"done", false}, {"token", piece}};
        state.shell.emit("ai-token", payload);
    });
    if (!text) return std::unexpected(text.error());
    return nlohmann::ordered_json(std::move(*text));
}

Answer summarize_meeting_command(AppState& state, const nlohmann::json& args) {
    auto id = required_text(args, "meetingId", "summarize_meeting");
    if (!id) return std::unexpected(id.error());
    // The meeting or error from summarize_meeting goes through respond_meeting, like get_meeting's
    // read.
    return respond_meeting(summarize_meeting(state, state.shell, *id));
}

// The order here only sets the search order within this group; a name that another group also has
// is taken from whichever group find_command searches first.
constexpr std::array kEngineCommands{
    CommandEntry{"ai_ensure_model", ai_ensure_model},
    CommandEntry{"ai_generate", ai_generate},
    CommandEntry{"ai_list_models", ai_list_models},
    CommandEntry{"ai_status", ai_status},
    CommandEntry{"summarize_meeting", summarize_meeting_command},
};

}  // namespace

std::span<const CommandEntry> engine_commands() { return kEngineCommands; }

}  // namespace pallorin

#pragma once
// Preparing this computer before the main screens: the notes engine, the notes model and the
// Whisper model, each phase reported as `bootstrap` events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/shell.hpp"

namespace pallorin {

inline constexpr const char* kNoOllamaProgram = "Automatic Ollama download is set up for 64-bit Windows.";
inline constexpr const char* kEngineSilent = "The local engine started but did not answer.";

// The whole-request time-out of the probe of a server already running.
inline constexpr std::uint64_t kRunningServerProbeSeconds = 2;

// Where preparation looks for servers and how long it waits for the one it starts. The program
// always uses the defaults; tests point the probe at a loopback server of their own and shorten
// the wait.
struct RuntimeProbes {
    // A server the user already runs; when it answers, the program uses it and never stops it.
    std::string running_server = "http://127.0.0.1:11434";
    int readiness_probes = 60;
    std::chrono::milliseconds readiness_pause{500};
};

// Creates the model folders; when notes are wanted finds or starts the engine and makes sure the
// notes model is installed; makes sure whisper-cli and the Whisper model are there; checks that
// everything is ready. Answers the notes model's name unchanged, or the first failure's text.
std::expected<std::string, std::string> ensure_local_runtime(Shell& app, const std::filesystem::path& data_dir,
                                                             const std::string& llm_model,
                                                             const std::string& whisper_model, bool notes,
                                                             const RuntimeProbes& probes = {});

// The engine lists a model that model_name_matches the wanted one; false when it cannot list.
bool notes_model_installed(std::string_view wanted);

// models/ggml-<size>.bin in the data folder is a regular file (links followed) of more than
// 1000000 bytes; the size is "base" for exactly "base", else "small".
bool whisper_model_ready(const std::filesystem::path& data_dir, std::string_view whisper_model);

// pallorin-recorder is a regular file in the running program's own folder.
bool recorder_installed(Shell& app);

void emit_bootstrap_step(Shell& app, std::string_view phase, std::int32_t percent, std::string_view detail);
// A `bootstrap` event of phase "notes" with the model as its detail.
void emit_notes_progress(Shell& app, std::string_view model, std::int32_t percent);

}  // namespace pallorin

/*
 * Prepares the machine in a fixed order. It creates the two model folders; only when notes are
 * wanted, it secures an answering engine and the notes model; then it secures whisper-cli and the
 * Whisper model; then it re-checks everything. Each step answers an expected<void, string>, and
 * ensure_local_runtime stops at the first failure and passes its text on. Progress leaves as
 * bootstrap events through emit_bootstrap_step. The engine step either points PALLORIN_OLLAMA_URL
 * at a server the user already runs or puts a server it started into LOCAL_ENGINE.
 */
#include "runtime/local_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "core/app_log.hpp"
#include "download/download.hpp"
#include "download/whisper_model.hpp"
#include "engine/engine_client.hpp"
#include "platform/env.hpp"
#include "runtime/engine_process.hpp"
#include "runtime/model_store.hpp"
#include "whisper/whisper_paths.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr const char* kEngineUrlVar = "PALLORIN_OLLAMA_URL";
constexpr const char* kTagsPath = "/api/tags";
// A model file must be strictly larger than this to count as present, so an empty or truncated
// download is fetched again.
constexpr std::uint64_t kSmallestWhisperModelBytes = 1000000;
constexpr const char* kRecorderName = "pallorin-recorder";

constexpr const char* kPhaseEngine = "engine";
constexpr const char* kPhaseNotes = "notes";
constexpr const char* kPhaseWhisper = "whisper";
constexpr const char* kPhaseReady = "ready";
// Sent as the percent while a step is checking or starting and no fraction is known.
constexpr std::int32_t kNoPercent = -1;

constexpr const char* kUsingRunningServer =
    "Using the Ollama server already running on this PC. Pallorin will not stop it.";
constexpr const char* kOwnEngineAnswering = "Pallorin's engine is already answering on its own port.";
constexpr const char* kCouldNotStart = "Couldn't start the local engine: ";
constexpr const char* kMissingWhisper = "This Pallorin install is missing Whisper. Download the latest Mac installer.";
constexpr const char* kWhisperNotReady =
    "Whisper is not ready. The transcription program and its model both have to finish downloading.";
constexpr const char* kRecorderMissing = "The recorder is not installed with Pallorin. Reinstall Pallorin.";

using Step = std::expected<void, std::string>;

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Step create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories succeeds when the folder already exists, so only a real failure reaches
    // here, turned into the system's error text.
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return {};
}

std::string_view whisper_size(std::string_view whisper_model) { return whisper_model == "base" ? "base" : "small"; }

std::string whisper_file_name(std::string_view whisper_model) {
    return "ggml-" + std::string(whisper_size(whisper_model)) + ".bin";
}

// stat follows links, and S_ISREG rejects a folder of that name. A file of exactly 1000000 bytes
// still fails the size test.
bool large_enough_model(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_size) > kSmallestWhisperModelBytes;
}

// Waits for the server just started to answer on the engine's address. A server that has
// already ended will never answer, so the wait stops there.
Step wait_until_answering(pid_t server, const RuntimeProbes& probes) {
    // With the defaults this makes at most 60 probes with 500 ms pauses between them, about 30
    // seconds plus up to 3 seconds per probe.
    for (int probe = 0; probe < probes.readiness_probes; ++probe) {
        if (engine_answers()) return {};
        // Also true when another call has replaced this server in the slot, so the wait ends
        // rather than probing for a server that is no longer kept.
        if (local_engine_gone(server)) break;
        std::this_thread::sleep_for(probes.readiness_pause);
    }
    return std::unexpected(std::string(kEngineSilent));
}

// A server that answers: the user's own, the program's own from an earlier call, or a new one
// started from the Ollama program on this computer.
Step ensure_engine(Shell& app, const std::filesystem::path& data_dir, const std::string& llm_model,
                   const RuntimeProbes& probes) {
    emit_bootstrap_step(app, kPhaseEngine, kNoPercent, "check");
    // The user's own server is tried first. When it answers, the engine URL variable is set to it
    // and nothing is started or found.
    if (address_answers(probes.running_server + kTagsPath, kRunningServerProbeSeconds)) {
        env_set(kEngineUrlVar, probes.running_server);
        append_log(data_dir, kUsingRunningServer);
        emit_bootstrap_step(app, kPhaseEngine, 100, "");
        return {};
    }
    // Catches a server this program started on an earlier call that is still answering on the
    // engine's own address.
    if (engine_answers()) {
        append_log(data_dir, kOwnEngineAnswering);
        emit_bootstrap_step(app, kPhaseEngine, 100, "");
        return {};
    }

    auto program = find_ollama_program(data_dir);
    if (!program) {
        emit_bootstrap_step(app, kPhaseEngine, 0, "");
        return std::unexpected(std::string(kNoOllamaProgram));
    }
    append_log(data_dir, "Reusing Ollama already on this PC: " + path_text(*program));
    // The store is chosen before starting, so the server uses a folder that may already hold the
    // wanted model.
    const auto store = choose_model_store(data_dir, llm_model);
    append_log(data_dir, "Model library: " + path_text(store));

    emit_bootstrap_step(app, kPhaseEngine, kNoPercent, "start");
    // The folder must exist before the server is pointed at it as its model store.
    if (auto made = create_folder(store); !made) return made;
    auto server = start_engine_server(*program, store);
    if (!server) return std::unexpected(kCouldNotStart + server.error());
    // The pid is read now because the ChildProcess is moved into LOCAL_ENGINE on the next line.
    const pid_t pid = server->pid();
    // Stored before waiting so local_engine_gone can see it; any server it replaces is killed and
    // reaped there.
    keep_local_engine(std::move(*server));
    return wait_until_answering(pid, probes);
}

Step ensure_notes_model(Shell& app, const std::filesystem::path& data_dir, const std::string& wanted) {
    // A list that cannot be had only leads to a pull.
    if (notes_model_installed(wanted)) {
        append_log(data_dir, "Notes model " + wanted + " is already on this PC. Not downloading it again.");
        emit_bootstrap_step(app, kPhaseNotes, 100, "have:" + wanted);
        return {};
    }

    append_log(data_dir, "Downloading notes model " + wanted + ".");
    emit_notes_progress(app, wanted, 0);
    // pct is clamped to the largest int32 before narrowing. For example, 4294967295 is sent as
    // 2147483647 instead of wrapping to a negative value.
    auto pulled = pull_model(wanted, [&](const PullProgress& progress) {
        constexpr auto kLargest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
        emit_notes_progress(app, wanted, static_cast<std::int32_t>(std::min(progress.pct, kLargest)));
    });
    if (!pulled) return pulled;
    // The list is read again after a successful pull, so a model the engine still does not list
    // counts as a failure.
    if (!notes_model_installed(wanted)) {
        return std::unexpected("The notes model " + wanted + " did not appear after the download.");
    }
    emit_bootstrap_step(app, kPhaseNotes, 100, "");
    return {};
}

Step ensure_whisper(Shell& app, const std::filesystem::path& data_dir, std::string_view whisper_model) {
    emit_bootstrap_step(app, kPhaseWhisper, 0, "");
    // whisper-cli is checked first, so a missing program fails before any model download begins.
    if (!resolve_whisper_cli(app, data_dir)) return std::unexpected(std::string(kMissingWhisper));

    const auto models = data_dir / kModelsFolder;
    if (auto made = create_folder(models); !made) return made;
    const std::string file_name = whisper_file_name(whisper_model);
    const auto target = models / file_name;
    // A large enough file already there skips the download; the event carries the file name as its
    // detail.
    if (large_enough_model(target)) {
        emit_bootstrap_step(app, kPhaseWhisper, 100, file_name);
        return {};
    }
    return download_file(app, kPhaseWhisper, whisper_model_url(file_name), target, file_name);
}

Step final_checks(Shell& app, const std::filesystem::path& data_dir, const std::string& llm_model,
                  std::string_view whisper_model, bool notes) {
    // Everything is checked again even after the earlier steps succeeded. When notes are off, only
    // the Whisper parts and the recorder matter.
    if (!resolve_whisper_cli(app, data_dir) || !whisper_model_ready(data_dir, whisper_model)) {
        return std::unexpected(std::string(kWhisperNotReady));
    }
    if (!recorder_installed(app)) return std::unexpected(std::string(kRecorderMissing));
    if (notes && !notes_model_installed(llm_model)) {
        return std::unexpected("The notes model " + llm_model + " is not ready.");
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> ensure_local_runtime(Shell& app, const std::filesystem::path& data_dir,
                                                             const std::string& llm_model,
                                                             const std::string& whisper_model, bool notes,
                                                             const RuntimeProbes& probes) {
    // The program's own store is created even when notes are off.
    if (auto made = create_folder(own_model_store(data_dir)); !made) return std::unexpected(made.error());
    if (auto made = create_folder(data_dir / kModelsFolder); !made) return std::unexpected(made.error());

    // Without notes, no engine is found or started and no notes model is pulled.
    if (notes) {
        if (auto engine = ensure_engine(app, data_dir, llm_model, probes); !engine) {
            return std::unexpected(engine.error());
        }
        if (auto model = ensure_notes_model(app, data_dir, llm_model); !model) return std::unexpected(model.error());
    }
    if (auto whisper = ensure_whisper(app, data_dir, whisper_model); !whisper) return std::unexpected(whisper.error());
    if (auto checked = final_checks(app, data_dir, llm_model, whisper_model, notes); !checked) {
        return std::unexpected(checked.error());
    }
    emit_bootstrap_step(app, kPhaseReady, 100, "");
    // Success answers the requested model name exactly as given.
    return llm_model;
}

bool notes_model_installed(std::string_view wanted) {
    auto listed = installed_models();
    // A listing that fails counts as not installed.
    return listed && std::ranges::any_of(*listed, [&](const InstalledModel& model) {
               return model_name_matches(model.name, wanted);
           });
}

bool whisper_model_ready(const std::filesystem::path& data_dir, std::string_view whisper_model) {
    return large_enough_model(data_dir / kModelsFolder / whisper_file_name(whisper_model));
}

bool recorder_installed(Shell& app) {
    auto folder = app.executable_dir();
    // A program folder that cannot be found counts as no recorder.
    return folder && is_regular_file_followed(*folder / kRecorderName);
}

void emit_bootstrap_step(Shell& app, std::string_view phase, std::int32_t percent, std::string_view detail) {
    emit_bootstrap(app, BootstrapProgress{std::string(phase), percent, std::string(detail)});
}

void emit_notes_progress(Shell& app, std::string_view model, std::int32_t percent) {
    emit_bootstrap_step(app, kPhaseNotes, percent, model);
}

}  // namespace pallorin

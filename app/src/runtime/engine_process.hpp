#pragma once
// The Ollama program on this computer and the server this program starts from it: finding the
// program, checking that it runs, starting `ollama serve` in a process group of its own, keeping
// it in LOCAL_ENGINE and waiting until it answers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace pallorin {

// `--version` and `which` may hang on a broken install; neither may hold the preparation.
inline constexpr std::chrono::seconds kProgramProbeTimeout{10};
inline constexpr std::uint64_t kOwnEngineProbeSeconds = 3;

// True when a GET of url answers with a status in 200–299 within the time-out.
bool address_answers(const std::string& url, std::uint64_t timeout_seconds);

// GET engine_base_url() + "/api/tags" with a 3-second client answers 2xx.
bool engine_answers();

// `program --version` exits with code 0 within the probe time-out.
bool engine_binary_works(const std::filesystem::path& program);

// The Ollama program: first in the data folder's `ollama/runtime` (and the other candidate
// folders), then through `which ollama`; only a program whose `--version` works is taken.
std::optional<std::filesystem::path> find_ollama_program(const std::filesystem::path& data_dir);

// The address `ollama serve` listens on: the engine's base address without its scheme.
std::string engine_host(const std::string& base_url);

// Starts `program serve` for the given model store, as the leader of its own process group.
// The error is the system's text.
std::expected<ChildProcess, std::string> start_engine_server(const std::filesystem::path& program,
                                                             const std::filesystem::path& store);

// Puts a started server into LOCAL_ENGINE. A server it replaces is killed with its whole group
// and reaped.
void keep_local_engine(ChildProcess server);

// True when the server with this process id is no longer the live one in LOCAL_ENGINE: it has
// ended, or it was taken out of the slot.
bool local_engine_gone(pid_t pid);

}  // namespace pallorin

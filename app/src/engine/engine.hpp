#pragma once
// The local Ollama engine: its base address, the HTTP calls, streamed generation, model lists and
// pulls, and meeting notes.

#include "engine/engine_client.hpp"
#include "engine/notes.hpp"
#include "engine/prompts.hpp"

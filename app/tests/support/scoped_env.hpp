#pragma once
// The desktop program's own environment changed for one test and put back afterwards:
//
//   ScopedEnv env{"TMPDIR"};           // whatever the test then sets, TMPDIR ends as it began
//   env.set("PALLORIN_WHISPER_BIN", stub.string());

#include <optional>
#include <string>

#include "common/testing/scoped_env.hpp"
#include "platform/env.hpp"

namespace pallorin::testing {

struct ProgramEnvironment {
    static std::optional<std::string> get(const std::string& name) { return env_get(name); }
    static void set(const std::string& name, const std::string& value) { env_set(name, value); }
    static void unset(const std::string& name) { env_unset(name); }
};

using ScopedEnv = test_support::BasicScopedEnv<ProgramEnvironment>;

}  // namespace pallorin::testing

#pragma once
// Puts one value of the program's environment back as it was when the test ends.

#include <optional>
#include <string>

#include "platform/env.hpp"

namespace pallorin::testing {

struct SavedEnv {
    std::string name;
    std::optional<std::string> value = env_get(name);
    ~SavedEnv() { value ? env_set(name, *value) : env_unset(name); }
};

}  // namespace pallorin::testing

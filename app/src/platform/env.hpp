#pragma once
// The program's own copy of its environment, read once at start and guarded by one lock.
// Other libraries read the real environment on their own threads, so nothing here calls
// setenv: a value set here reaches only our code and the children we start.

#include <optional>
#include <string>
#include <vector>

namespace pallorin {

std::optional<std::string> env_get(const std::string& name);
void env_set(const std::string& name, const std::string& value);
void env_unset(const std::string& name);
// "NAME=value" entries for a child's environment.
std::vector<std::string> env_snapshot();

}  // namespace pallorin

/*
 * Keeps a name-to-value map copied from environ the first time any of the four functions runs;
 * every call then holds the map's one mutex, so reads, changes and snapshots on different threads
 * never interleave.
 */
#include "platform/env.hpp"

#include <map>
#include <mutex>

extern char** environ;

namespace pallorin {
namespace {

struct Environment {
    std::mutex mutex;
    std::map<std::string, std::string> values;

    Environment() {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string text(*entry);
            auto eq = text.find('=');
            // An entry with no "=" or an empty name is skipped, and emplace keeps the first of two
            // entries with one name: "A=1" then "A=2" leaves A as 1.
            if (eq == std::string::npos || eq == 0) continue;
            values.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    }
};

Environment& environment() {
    static Environment env;
    return env;
}

}  // namespace

std::optional<std::string> env_get(const std::string& name) {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    auto it = env.values.find(name);
    if (it == env.values.end()) return std::nullopt;
    return it->second;
}

void env_set(const std::string& name, const std::string& value) {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    env.values[name] = value;
}

void env_unset(const std::string& name) {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    env.values.erase(name);
}

std::vector<std::string> env_snapshot() {
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    std::vector<std::string> out;
    out.reserve(env.values.size());
    // Entries come out sorted by name, the map's order.
    for (const auto& [name, value] : env.values) out.push_back(name + "=" + value);
    return out;
}

}  // namespace pallorin

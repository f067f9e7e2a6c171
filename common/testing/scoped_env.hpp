#pragma once
// Environment values changed for one test and put back when the owner goes away, so that a
// case passes or fails on its own and never by what an earlier case left behind.
//
// The desktop program keeps its own copy of the environment, so its tests change that copy;
// the recorder reads the real one. `Backend` says which: get, set and unset of one name.

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallorin::test_support {

template <class Backend>
class BasicScopedEnv {
public:
    BasicScopedEnv() = default;
    // Keeps the present values of these names, whatever the test then does to them.
    BasicScopedEnv(std::initializer_list<std::string_view> names) {
        for (auto name : names) keep(std::string(name));
    }
    BasicScopedEnv(const BasicScopedEnv&) = delete;
    BasicScopedEnv& operator=(const BasicScopedEnv&) = delete;
    // Restored in the reverse order of the changes, so a name changed twice ends as it began.
    ~BasicScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                Backend::set(it->first, *it->second);
            } else {
                Backend::unset(it->first);
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        keep(name);
        Backend::set(name, value);
    }
    void unset(const std::string& name) {
        keep(name);
        Backend::unset(name);
    }

private:
    void keep(const std::string& name) { saved_.emplace_back(name, Backend::get(name)); }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The real process environment, for programs that read it themselves.
struct ProcessEnvironment {
    static std::optional<std::string> get(const std::string& name) {
        const char* value = ::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }
    static void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
    static void unset(const std::string& name) { ::unsetenv(name.c_str()); }
};

using ScopedProcessEnv = BasicScopedEnv<ProcessEnvironment>;

}  // namespace pallorin::test_support

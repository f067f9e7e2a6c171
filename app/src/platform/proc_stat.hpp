#pragma once
// The one reader of /proc/<pid>/stat: what the kernel says of a process by its id, to tell
// whether it still runs, which group it belongs to, and when it started (a later process given
// the same id started later). Defined here whole, so that whatever builds process.cpp from its
// source has the reader with it.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace pallorin {

struct ProcStat {
    std::string name;               // the kernel's short name of the program (comm), as is
    char state = 0;                 // 'R', 'S', 'D', 'Z', …
    pid_t parent = 0;
    pid_t process_group = 0;
    std::uint64_t start_ticks = 0;  // when it started, in clock ticks after boot

    // It has ended: a zombie only waits to be reaped, and nothing about it counts any more.
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// The fields of the whole text of a stat file; nothing when it is not one.
inline std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Nothing when no process (or thread) has that id.
inline std::optional<ProcStat> read_proc_stat(pid_t pid);

// Whether the id is a process's own, not that of one thread of another process. The stat file of
// a thread reads like a process's, so this asks the kernel for the thread's group instead.
inline bool leads_thread_group(pid_t pid);

// The start time of a live process, to tell it from a later one given the same id; nothing
// when no such process runs or it has ended.
inline std::optional<std::uint64_t> process_start_ticks(pid_t pid);

namespace proc_stat_detail {

// The fields of a stat file, counted from 1; the name is field 2.
inline constexpr std::size_t kNameField = 2;
inline constexpr std::size_t kStateField = 3;
inline constexpr std::size_t kParentField = 4;
inline constexpr std::size_t kProcessGroupField = 5;
inline constexpr std::size_t kStartTimeField = 22;

inline constexpr std::string_view kFieldEnds = " \n";
// The line of /proc/<pid>/status that names the thread group, that is the process, of an id.
inline constexpr std::string_view kThreadGroupLine = "Tgid:";
inline constexpr std::string_view kThreadGroupSpace = " \t";

inline std::string proc_file(pid_t pid, std::string_view name) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

inline std::string whole_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The next field of the rest of a stat line, taken off its front.
inline std::optional<std::string_view> take_field(std::string_view& rest) {
    const auto start = rest.find_first_not_of(kFieldEnds);
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(kFieldEnds), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

}  // namespace proc_stat_detail

inline std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    using namespace proc_stat_detail;
    // The name is whatever the program chose, spaces, parentheses and line ends included: it runs
    // from the first '(' to the last ')', and only what follows that is split into fields.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const std::string_view id = text.substr(0, open);
    if (!id.ends_with(' ') || !whole_number<pid_t>(id.substr(0, id.size() - 1))) return std::nullopt;

    std::string_view rest = text.substr(close + 1);
    std::array<std::string_view, kStartTimeField + 1> fields{};  // by number; the first ones unused
    for (std::size_t number = kNameField + 1; number <= kStartTimeField; ++number) {
        const auto field = take_field(rest);
        if (!field) return std::nullopt;
        fields[number] = *field;
    }
    if (fields[kStateField].size() != 1) return std::nullopt;
    const auto parent = whole_number<pid_t>(fields[kParentField]);
    const auto group = whole_number<pid_t>(fields[kProcessGroupField]);
    const auto start = whole_number<std::uint64_t>(fields[kStartTimeField]);
    if (!parent || !group || !start) return std::nullopt;
    return ProcStat{std::string(text.substr(open + 1, close - open - 1)), fields[kStateField].front(), *parent,
                    *group, *start};
}

inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
    using namespace proc_stat_detail;
    if (pid <= 0) return std::nullopt;
    // Read whole, not by line: the name may hold a line end.
    return parse_proc_stat(whole_file(proc_file(pid, "stat")));
}

inline bool leads_thread_group(pid_t pid) {
    using namespace proc_stat_detail;
    if (pid <= 0) return false;
    std::ifstream status(proc_file(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with(kThreadGroupLine)) continue;
        std::string_view value = line;
        value.remove_prefix(kThreadGroupLine.size());
        const auto digits = value.find_first_not_of(kThreadGroupSpace);
        if (digits == std::string_view::npos) return false;
        return whole_number<pid_t>(value.substr(digits)) == pid;
    }
    return false;
}

inline std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->ended()) return std::nullopt;
    return stat->start_ticks;
}

}  // namespace pallorin

#include "core/recording_note.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/file_replace.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr std::size_t kLargestNote = 4096;
// The field of /proc/<pid>/stat that holds the start time, counted from the one after the name.
constexpr int kStartTimeField = 20;

// A name the note may give: one file of recordings/, never a path that leaves it.
bool is_recording_file_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != ".." && name.ends_with(".wav");
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The name may hold spaces and parentheses: the fields start after its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    // A process that has ended but was not reaped yet records nothing any more.
    if (state == "Z" || state == "X") return std::nullopt;
    std::string field;
    for (int i = 1; i < kStartTimeField && fields >> field; ++i) {
    }
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

std::expected<void, std::string> write_recording_note(const std::filesystem::path& data_dir,
                                                      const RecordingNote& note) {
    nlohmann::ordered_json text = {{"wav", note.wav.filename().string()},
                                   {"recorderPid", note.recorder},
                                   {"recorderStart", note.recorder_start}};
    return replace_file(data_dir / kRecordingNoteName,
                        text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::optional<RecordingNote> read_recording_note(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / kRecordingNoteName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kLargestNote, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto wav = value.find("wav");
    if (wav == value.end() || !wav->is_string() || !is_recording_file_name(wav->get<std::string>())) {
        return std::nullopt;
    }
    RecordingNote note;
    note.wav = data_dir / kRecordingsFolder / wav->get<std::string>();
    if (auto pid = value.find("recorderPid"); pid != value.end() && pid->is_number_integer()) {
        note.recorder = pid->get<pid_t>();
    }
    if (auto start = value.find("recorderStart"); start != value.end() && start->is_number_unsigned()) {
        note.recorder_start = start->get<std::uint64_t>();
    }
    return note;
}

void remove_recording_note(const std::filesystem::path& data_dir) {
    ::unlink((data_dir / kRecordingNoteName).c_str());
}

}  // namespace pallorin

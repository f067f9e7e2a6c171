#include "core/recording_note.hpp"

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/file_replace.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

constexpr std::size_t kLargestNote = 4096;

// A name the note may give: one file of recordings/, never a path that leaves it.
bool is_recording_file_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != ".." && name.ends_with(".wav");
}

}  // namespace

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

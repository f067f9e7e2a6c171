// The playback server's request path: only a regular .wav file inside the recordings folder may
// ever come out, whatever the page (or anything on the loopback) asks for.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <cctype>

#include "shell/playback_server.hpp"

namespace {

namespace fs = std::filesystem;

// data/recordings with a recording, a folder named like one, a link out and a link in; beside
// it a recording of another folder and a file the server must never hand out.
struct Folders {
    fs::path root;
    fs::path recordings;
    fs::path real_recordings;
    Folders() {
        char pattern[] = "/tmp/pallorin-fuzz-playback-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        recordings = root / "data" / "recordings";
        fs::create_directories(recordings / "folder.wav");
        fs::create_directories(root / "data" / "elsewhere");
        std::ofstream(recordings / "a.wav") << "RIFF";
        std::ofstream(recordings / "B.WAV") << "RIFF";
        std::ofstream(root / "data" / "meetings.db") << "db";
        std::ofstream(root / "data" / "elsewhere" / "c.wav") << "RIFF";
        fs::create_symlink(root / "data" / "elsewhere" / "c.wav", recordings / "out.wav");
        fs::create_symlink(recordings / "a.wav", root / "data" / "in.wav");
        real_recordings = fs::canonical(recordings);
    }
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folders folders;
    // "@" stands for the private folder, which the fuzzer could never guess: inputs reach the
    // real files beside and inside the recordings.
    std::string path;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '@') {
            path += folders.root.string();
        } else {
            path += static_cast<char>(data[i]);
        }
    }
    const auto file = pallorin::recording_for_request(path, "tok", folders.recordings);
    if (!file) {
        if (file.error() != 404) std::abort();
        return 0;
    }
    const fs::path relative = file->lexically_relative(folders.real_recordings);
    if (relative.empty() || *relative.begin() == ".." || !fs::is_regular_file(*file)) std::abort();
    std::string extension = file->extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".wav") std::abort();
    return 0;
}

#pragma once
// What the speaker tests share: stub programs written as shell scripts, archives packed with the
// real tar, small WAV recordings, and the log of a data folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tests/download/test_support.hpp"
#include "app/tests/support/scoped_env.hpp"
#include "common/wav_writer.hpp"
#include "core/app_state.hpp"
#include "core/library.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace pallorin::speaker_test {

using testing::read_file;
using testing::write_file;

// Writes an executable /bin/sh script.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + std::string(body));
    ::chmod(path.c_str(), 0755);
    return path;
}

// Runs a program found in PATH to its end; the test fails when it does not succeed.
inline std::string run_tool(std::vector<std::string> argv) {
    auto program = find_in_path(argv.front());
    if (!program) {
        ADD_FAILURE() << argv.front() << " is not in PATH";
        return {};
    }
    argv.front() = program->string();
    SpawnOptions options;
    options.argv = std::move(argv);
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto run = run_to_end(options);
    if (!run || !run->exited_ok()) ADD_FAILURE() << options.argv[0] << " failed: " << (run ? run->err : run.error());
    return run ? run->out : std::string();
}

// Packs the named members of `stage` into a bzip2 tar archive; extra options go first.
inline void pack(const std::filesystem::path& archive, const std::filesystem::path& stage,
                 std::vector<std::string> members, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{"tar"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-cjf", archive.string(), "-C", stage.string()});
    argv.insert(argv.end(), members.begin(), members.end());
    run_tool(argv);
}

inline std::string sha256_hex(const std::filesystem::path& file) {
    return run_tool({"sha256sum", file.string()}).substr(0, 64);
}

// A 16 kHz 16-bit recording with interleaved samples.
inline void write_wav(const std::filesystem::path& path, std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    auto writer = WavWriter::create(path, WavFormat{channels, 16000, 16}, WavCreate::Truncate);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write_samples(samples).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
}

// The log's lines without their time stamps ("YYYY-MM-DD HH:MM:SS ").
inline std::vector<std::string> log_messages(const std::filesystem::path& data_dir) {
    std::vector<std::string> messages;
    std::string text = read_file(data_dir / "logs" / "pallorin.log");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        messages.push_back(line.size() > 20 ? line.substr(20) : line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return messages;
}

// AppState over a new library in data_dir, with `shell` as its application handle.
inline std::unique_ptr<AppState> make_state(Shell& shell, const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    auto library = open_library(data_dir);
    if (!library) {
        ADD_FAILURE() << library.error();
        return nullptr;
    }
    return std::make_unique<AppState>(shell, data_dir, std::move(*library), RecorderHost());
}

using ScopedEnv = testing::ScopedEnv;

}  // namespace pallorin::speaker_test

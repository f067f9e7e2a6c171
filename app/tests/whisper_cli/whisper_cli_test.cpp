// The contract with the real whisper-cli: the command line a transcription gives it, the
// progress lines on its standard error and the members of its JSON file that are read. The
// model has random weights, so only the shape of the answer is checked, never its words.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/temp_folder.hpp"
#include "common/wav_writer.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

// PALLORIN_BIN_DIR and PALLORIN_SOURCE_DIR are macros defined outside this file. They point the
// test at the built whisper-cli and at the model-making script.
const std::filesystem::path kWhisperCli = std::filesystem::path(PALLORIN_BIN_DIR) / "whisper-cli";
const std::filesystem::path kModelScript = std::filesystem::path(PALLORIN_SOURCE_DIR) / "scripts" / "make-whisper-model.py";

// The whole file is read in binary mode. A file that cannot be opened yields an empty string,
// because the stream iterator starts at its end.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Four seconds of 16 kHz mono: a pitch glide with a syllable-like swell, loud enough to pass
// any level check.
void write_voice_like_wav(const std::filesystem::path& path) {
    constexpr int kRate = 16000;
    std::vector<std::int16_t> samples;
    double phase = 0;
    for (int i = 0; i < 4 * kRate; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The phase is accumulated sample by sample, so the pitch can glide without jumps. At t =
        // 0 the frequency is 180 Hz, and it swings between 120 and 240 Hz 0.7 times a second.
        phase += 2 * std::numbers::pi * (180 + 60 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kRate;
        const double swell = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
        // The swell runs from 0 to 1 three times a second. The peak stays below about 9000 × 1.3 =
        // 11700, well inside the int16 range, so the cast never wraps.
        samples.push_back(static_cast<std::int16_t>(9000 * swell * (std::sin(phase) + 0.3 * std::sin(3 * phase))));
    }
    auto writer = WavWriter::create(path, WavFormat{}, WavCreate::Truncate);
    // An ASSERT here returns only from this helper. SetUp goes on after a failure, but the failure
    // is still recorded against the test.
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write_samples(samples).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
}

// The environment is copied with any existing LD_LIBRARY_PATH dropped, not extended. The child
// then looks for shared libraries only in the given folder.
std::vector<std::string> environment_with_library_path(const std::filesystem::path& folder) {
    std::vector<std::string> env;
    for (const auto& entry : env_snapshot()) {
        if (!entry.starts_with("LD_LIBRARY_PATH=")) env.push_back(entry);
    }
    env.push_back("LD_LIBRARY_PATH=" + folder.string());
    return env;
}

// The check passes when any line of standard error contains digits directly followed by '%'. A
// single progress line is enough.
bool has_percent_line(const std::string& err) {
    static const std::regex percent(R"([0-9]+%)");
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, percent)) return true;
    }
    return false;
}

// The parameter is the language given to -l. Each value runs with its own fixture and so its own
// temporary folder.
class WhisperCliContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_regular_file(kWhisperCli)) << kWhisperCli << " is not built";
        SpawnOptions make_model;
        // The fixed seed 3 makes the script build the same tiny model on every run. The model and
        // the WAV file must both exist before the test body runs.
        make_model.argv = {"/usr/bin/python3", kModelScript.string(), "--size", "tiny-test", "--seed", "3",
                           (folder / "ggml-tiny-test.bin").string()};
        make_model.pipe_stderr = true;
        auto made = run_to_end(make_model, std::chrono::seconds(120));
        ASSERT_TRUE(made.has_value()) << made.error();
        ASSERT_TRUE(made->exited_ok()) << made->err;
        write_voice_like_wav(folder / "talk.wav");
    }

    test_support::TempFolder folder{"pallorin-whisper-cli"};
};

TEST_P(WhisperCliContract, ProjectCommandLineWritesTheJsonThatIsRead) {
    const std::string language = GetParam();
    const auto stem = folder / ("note-" + language);
    SpawnOptions options;
    // -oj together with -of makes whisper-cli write its JSON to the stem plus ".json", which is
    // the file read below.
    options.argv = {kWhisperCli.string(), "-m", (folder / "ggml-tiny-test.bin").string(), "-f", (folder / "talk.wav").string(),
                    "-l", language, "-oj", "-of", stem.string(), "-pp", "-nth", "0.8", "-nf", "-t", "4"};
    options.env = environment_with_library_path(kWhisperCli.parent_path());
    options.pipe_stderr = true;  // standard output goes to /dev/null
    auto ran = run_to_end(options, std::chrono::minutes(5));
    ASSERT_TRUE(ran.has_value()) << ran.error();
    // A timeout is checked before the exit status, so a hang is reported as a hang and not as a
    // bad status.
    ASSERT_FALSE(ran->timed_out);
    ASSERT_TRUE(ran->exited_ok()) << "status " << ran->status << "\n" << ran->err;
    EXPECT_TRUE(has_percent_line(ran->err)) << ran->err;

    // ".json" is appended to the full stem string, matching what -of was given.
    const auto json_file = std::filesystem::path(stem.string() + ".json");
    ASSERT_TRUE(std::filesystem::is_regular_file(json_file));
    // Parsing without exceptions leaves a discarded value when the JSON is bad, so the assertion
    // can print the raw file.
    const json document = json::parse(read_text(json_file), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << read_text(json_file);

    ASSERT_TRUE(document.contains("transcription"));
    ASSERT_TRUE(document["transcription"].is_array());
    // An empty transcription array passes. Only the shape of any elements that are present is
    // checked.
    for (const auto& element : document["transcription"]) {
        ASSERT_TRUE(element.is_object()) << element;
        EXPECT_TRUE(element.contains("text") && element["text"].is_string()) << element;
        ASSERT_TRUE(element.contains("offsets") && element["offsets"].is_object()) << element;
        const auto& offsets = element["offsets"];
        EXPECT_TRUE(offsets.contains("from") && offsets["from"].is_number_integer()) << element;
        EXPECT_TRUE(offsets.contains("to") && offsets["to"].is_number_integer()) << element;
    }

    // A JSON pointer reaches the nested language member inside result.
    const auto pointer = json::json_pointer("/result/language");
    ASSERT_TRUE(document.contains(pointer)) << document.dump();
    ASSERT_TRUE(document[pointer].is_string()) << document.dump();
    const std::string reported = document[pointer];
    if (language == "auto") {
        // Because the weights are random, automatic detection may report any language. Only its
        // form is checked: two to eight lowercase letters.
        EXPECT_TRUE(std::regex_match(reported, std::regex("[a-z]{2,8}"))) << reported;
    } else {
        // A forced language is reported back as it was given.
        EXPECT_EQ(reported, language);
    }
}

// The name generator returns the parameter itself, so the runs are named auto, en and es.
INSTANTIATE_TEST_SUITE_P(whisper_cli, WhisperCliContract, ::testing::Values("auto", "en", "es"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pallorin

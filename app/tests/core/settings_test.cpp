/*
 * Tests the settings file and its helpers. load_settings reads settings.json from a folder and
 * falls back to default_settings() whenever the text is refused or the file can't be read, and
 * parse_settings_text gives the same accept-or-refuse answer on raw text. save_settings writes a
 * fixed pretty form, normalize_settings maps each field to a stored value, and set_settings
 * normalises before it saves. update_settings applies an edit to the stored value, and concurrent
 * edits must all survive. Each case uses its own TempDir, so no file carries over from one case to
 * the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/settings.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

using test::TempDir;

// The exact bytes save_settings writes for default_settings(): two-space indent, ": " after each
// key, no trailing newline, and an unset summaries written as null.
constexpr const char* kGoldenDefaults =
    "{\n"
    "  \"locale\": \"en\",\n"
    "  \"transcriptLanguage\": \"auto\",\n"
    "  \"whisperModel\": \"small\",\n"
    "  \"llmModel\": \"qwen2.5:7b-instruct-q4_K_M\",\n"
    "  \"summaries\": null,\n"
    "  \"diarize\": true\n"
    "}";

// Arguments follow the member order of the file. summaries defaults to nullopt, written as null,
// and diarize defaults to true, so a four-argument call stands for a file that omits the last two
// members.
Settings make(std::string locale, std::string language, std::string model, std::string llm,
              std::optional<bool> summaries = std::nullopt, bool diarize = true) {
    return Settings{std::move(locale), std::move(language), std::move(model), std::move(llm), summaries, diarize};
}

TEST(SettingsFile, ReaderTakesBothFormsAndRefusesEverythingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Settings> want;  // nullopt: the reader refuses, the defaults are used
    };
    // Objects take members in any order and skip unknown ones, even ones holding duplicate keys,
    // out-of-range numbers or lone surrogate escapes, but refuse any member given twice. Arrays
    // are positional and take four to six values, so three or seven are refused. diarize must be a
    // boolean, while summaries may be a boolean or null.
    const Case cases[] = {
        {"object with an unknown member",
         R"({"locale":"es","transcriptLanguage":"es","whisperModel":"base","llmModel":"m1","extra":[1,{"a":2}]})",
         make("es", "es", "base", "m1")},
        {"all six members in any order",
         R"({"diarize":false,"summaries":true,"llmModel":"m","whisperModel":"small","transcriptLanguage":"auto","locale":"en"})",
         make("en", "auto", "small", "m", true, false)},
        {"summaries null", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","summaries":null})",
         make("en", "auto", "small", "m")},
        {"values kept as written", R"({"locale":"fr","transcriptLanguage":"de","whisperModel":"x","llmModel":"  "})",
         make("fr", "de", "x", "  ")},
        {"white space around", " \t\r\n[\"en\",\"auto\",\"small\",\"m\"] \n", make("en", "auto", "small", "m")},
        {"array of four", R"(["en","auto","small","m"])", make("en", "auto", "small", "m")},
        {"array of six", R"(["es","en","base","m",false,false])", make("es", "en", "base", "m", false, false)},
        {"array of five with null", R"(["es","en","base","m",null])", make("es", "en", "base", "m")},
        {"array of seven", R"(["en","auto","small","m",null,true,1])", std::nullopt},
        {"array of three", R"(["en","auto","small"])", std::nullopt},
        {"missing llmModel", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small"})", std::nullopt},
        {"diarize as a text", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","diarize":"yes"})",
         std::nullopt},
        {"diarize null", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","diarize":null})",
         std::nullopt},
        {"summaries as a number", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","summaries":1})",
         std::nullopt},
        {"comma after the last member", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m",})",
         std::nullopt},
        {"locale twice", R"({"locale":"es","locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m"})",
         std::nullopt},
        {"an unknown member skipped whatever it holds",
         R"({"locale":"es","x":{"k":1,"k":2},"transcriptLanguage":"es","y":1e999,"\ud800":"\udfff","whisperModel":"base","llmModel":"m1"})",
         make("es", "es", "base", "m1")},
        {"an unknown member twice", R"({"x":1,"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","x":1})",
         std::nullopt},
        {"an unknown member that is not JSON", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","x":01})",
         std::nullopt},
        {"a number out of range where a boolean belongs",
         R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m","diarize":1e999})", std::nullopt},
        {"locale as a number", R"({"locale":1,"transcriptLanguage":"auto","whisperModel":"small","llmModel":"m"})", std::nullopt},
        {"text after the value", R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"m"} x)",
         std::nullopt},
        {"two values", R"(["en","auto","small","m"] [])", std::nullopt},
        {"a bare text", R"("en")", std::nullopt},
        {"empty file", "", std::nullopt},
        {"not UTF-8", "[\"\xff\",\"auto\",\"small\",\"m\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::write_file(dir.path() / "settings.json", c.text);
        // Both entry points are checked. Most accepted cases differ from the defaults (llmModel
        // "m"), so load_settings returning the defaults for them would fail. parse_settings_text
        // must also agree on whether the text is accepted.
        EXPECT_EQ(load_settings(dir.path()), c.want.value_or(default_settings()));
        EXPECT_EQ(parse_settings_text(c.text).has_value(), c.want.has_value());
    }
}

// Covers a missing file, a directory at settings.json, and text that does not parse. The last
// check shows that a refused file is not overwritten with the defaults.
TEST(SettingsFile, UnreadableFileGivesDefaultsAndIsLeftAlone) {
    TempDir dir;
    EXPECT_EQ(load_settings(dir.path()), default_settings());
    std::filesystem::create_directory(dir.path() / "settings.json");
    EXPECT_EQ(load_settings(dir.path()), default_settings());
    std::filesystem::remove(dir.path() / "settings.json");
    test::write_file(dir.path() / "settings.json", "{broken");
    EXPECT_EQ(load_settings(dir.path()), default_settings());
    EXPECT_EQ(test::read_file(dir.path() / "settings.json"), "{broken");
}

// Before the fix the reader waited in open() for a writer that never comes.
TEST(SettingsFile, AFifoInPlaceOfTheFileGivesDefaultsWithoutWaiting) {
    TempDir dir;
    const auto fifo = dir.path() / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // load_settings runs on its own thread, so a reader blocked in open() shows up as a 30 s
    // timeout instead of hanging the whole test run.
    auto loaded = std::async(std::launch::async, [&] { return load_settings(dir.path()); });
    if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Let the stuck reader go before failing.
        UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        ADD_FAILURE() << "load_settings waited on the FIFO";
    }
    // get() also waits for the thread, which is why the writer above must release a blocked open()
    // first.
    EXPECT_EQ(loaded.get(), default_settings());
}

TEST(SettingsFile, WrittenFormIsByteExact) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), default_settings()));
    EXPECT_EQ(test::read_file(dir.path() / "settings.json"), kGoldenDefaults);

    // The model name holds a quote, a newline and a backslash. They must be written as the JSON
    // escapes \", \n and \\, and reloading must give back the same text.
    ASSERT_TRUE(save_settings(dir.path(), make("es", "es", "base", "say \"hi\"\n\\", false, false)));
    EXPECT_EQ(test::read_file(dir.path() / "settings.json"),
              "{\n"
              "  \"locale\": \"es\",\n"
              "  \"transcriptLanguage\": \"es\",\n"
              "  \"whisperModel\": \"base\",\n"
              "  \"llmModel\": \"say \\\"hi\\\"\\n\\\\\",\n"
              "  \"summaries\": false,\n"
              "  \"diarize\": false\n"
              "}");
    EXPECT_EQ(load_settings(dir.path()), make("es", "es", "base", "say \"hi\"\n\\", false, false));
    // Nothing but the file itself is left behind by the write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// The error is the system message followed by "(os error N)" with the errno value: 2 (ENOENT) when
// the folder is missing, and 21 (EISDIR) when a directory sits where the file goes. set_settings
// passes the save error through unchanged.
TEST(SettingsFile, WriteFailureAnswersTheSystemText) {
    TempDir dir;
    auto missing_folder = save_settings(dir.path() / "gone", default_settings());
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");

    std::filesystem::create_directory(dir.path() / "settings.json");
    auto in_the_way = set_settings(dir.path(), default_settings());
    ASSERT_FALSE(in_the_way);
    EXPECT_EQ(in_the_way.error(), "Is a directory (os error 21)");
    // The single entry is the blocking directory itself, so the failed write left no temporary
    // file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Rules shown by the cases: locale "fr" and "ES" become "en". transcriptLanguage "de" and "AUTO"
// become "en", while "auto" is kept. whisperModel "medium" and "Base" become "small". An llmModel
// that is empty or only white space, including U+3000 and tab, becomes kDefaultLlmModel, while " m
// " is kept untrimmed. summaries and diarize pass through unchanged.
TEST(SettingsNormalise, EachFieldByItsRule) {
    struct Case {
        Settings sent;
        Settings stored;
    };
    const Case cases[] = {
        {make("fr", "de", "medium", "   "), make("en", "en", "small", kDefaultLlmModel)},
        {make("es", "es", "base", " m "), make("es", "es", "base", " m ")},
        {make("ES", "auto", "Base", "m"), make("en", "auto", "small", "m")},
        {make("en", "en", "small", ""), make("en", "en", "small", kDefaultLlmModel)},
        {make("en", "AUTO", "small", "\u3000\t"), make("en", "en", "small", kDefaultLlmModel)},
        {make("es", "es", "base", "m", false, false), make("es", "es", "base", "m", false, false)},
        {make("es", "es", "base", "m", true, true), make("es", "es", "base", "m", true, true)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_settings(c.sent), c.stored);
    }
}

TEST(SettingsNormalise, SetSettingsStoresWhatItAnswers) {
    TempDir dir;
    auto stored = set_settings(dir.path(), make("fr", "de", "medium", "   ", false, false));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, make("en", "en", "small", kDefaultLlmModel, false, false));
    EXPECT_EQ(load_settings(dir.path()), *stored);
    // The response is compact JSON with its members in the same order as the file.
    EXPECT_EQ(settings_response(*stored).dump(),
              R"({"locale":"en","transcriptLanguage":"en","whisperModel":"small","llmModel":"qwen2.5:7b-instruct-q4_K_M","summaries":false,"diarize":false})");
}

// 8 threads × 20 rounds each append one character, so the final length is the default length plus
// 160. Any read-modify-write that missed another thread's save would lose characters and make the
// result shorter.
TEST(SettingsNormalise, ConcurrentChangesAreNotLost) {
    TempDir dir;
    ASSERT_TRUE(save_settings(dir.path(), default_settings()));
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                auto changed = update_settings(dir.path(), [&](Settings& s) { s.llm_model += std::to_string(i % 10); });
                EXPECT_TRUE(changed);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(load_settings(dir.path()).llm_model.size(), std::string(kDefaultLlmModel).size() + 8 * 20);
}

}  // namespace
}  // namespace pallorin

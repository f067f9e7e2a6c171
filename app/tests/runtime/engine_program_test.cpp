// Finding the Ollama program: the data folder's runtime folder and the other candidate folders,
// then `which`; a program counts only when its `--version` works.

#include "runtime/engine_process.hpp"
#include "runtime_support.hpp"

namespace pallorin {
namespace {

using testing::FakeMode;
using testing::RuntimeTest;

// Works on home, data_dir and tools from RuntimeTest; install_fake puts a working program at the
// given path and returns that path.
class FindProgramTest : public RuntimeTest {
protected:
    // A folder on PATH holding a working fake.
    std::filesystem::path fake_on_path() {
        const auto program = install_fake(home / "on-path" / "ollama");
        // PATH is replaced, not extended. tools stays first so the which script there is still
        // found, and the on-path folder comes second.
        env_set("PATH", tools.string() + ":" + (home / "on-path").string());
        return program;
    }
    // Replaces `which` by a script that prints the given text.
    void which_prints(const std::string& text) {
        std::filesystem::remove(tools / "which");
        // The text is placed inside single quotes without escaping, so it must hold no single
        // quote. printf '%s' prints it without adding a newline.
        std::string script = "#!/bin/sh\nprintf '%s' '";
        script += text;
        script += "'\n";
        write_file(tools / "which", script);
        testing::make_executable(tools / "which");
    }
};

// The runtime copy sits four folders below runtime and still wins over the working program on
// PATH.
TEST_F(FindProgramTest, TheRuntimeFolderComesBeforeThePath) {
    const auto in_runtime = install_fake(data_dir / "ollama" / "runtime" / "a" / "b" / "c" / "d" / "ollama");
    fake_on_path();
    EXPECT_EQ(find_ollama_program(data_dir), in_runtime);
}

// A program in a fifth nested folder below runtime is not found, and with nothing else installed
// the result is nullopt.
TEST_F(FindProgramTest, TheRuntimeFolderIsSearchedFiveLevelsDeep) {
    install_fake(data_dir / "ollama" / "runtime" / "a" / "b" / "c" / "d" / "e" / "ollama");
    EXPECT_EQ(find_ollama_program(data_dir), std::nullopt);
}

TEST_F(FindProgramTest, AProgramWhoseVersionCheckFailsIsPassedOver) {
    // Both a failing and a hanging version check make the runtime copy lose to the PATH copy. The
    // hanging case passing shows the check does not wait without end.
    for (auto mode : {FakeMode::VersionFails, FakeMode::VersionHangs}) {
        install_fake(data_dir / "ollama" / "runtime" / "ollama", mode);
        const auto on_path = fake_on_path();
        EXPECT_EQ(find_ollama_program(data_dir), on_path);
    }
    // With the PATH copy gone, the failing runtime copy is still not taken: a failed check is
    // never a fallback.
    std::filesystem::remove(home / "on-path" / "ollama");
    install_fake(data_dir / "ollama" / "runtime" / "ollama", FakeMode::VersionFails);
    EXPECT_EQ(find_ollama_program(data_dir), std::nullopt);
}

// APPDATA entries are searched one level deep for ollama/runtime, and the empty folder is passed
// over. Once LOCALAPPDATA/Programs/Ollama holds a program it wins, so that folder is tried before
// the APPDATA ones.
TEST_F(FindProgramTest, TheOtherCandidateFoldersFollowTheRuntimeFolder) {
    env_set("LOCALAPPDATA", (home / "local").string());
    env_set("APPDATA", (home / "roaming").string());
    std::filesystem::create_directories(home / "roaming" / "empty");
    const auto in_app_data = install_fake(home / "roaming" / "vendor" / "ollama" / "runtime" / "ollama");
    EXPECT_EQ(find_ollama_program(data_dir), in_app_data);

    const auto in_local = install_fake(home / "local" / "Programs" / "Ollama" / "ollama");
    EXPECT_EQ(find_ollama_program(data_dir), in_local);
}

// The which output is read line by line. Empty and blank lines and a line naming a folder are
// skipped, spaces and the CR are trimmed, and the first line naming a file is returned without
// reading further.
TEST_F(FindProgramTest, WhichIsAskedLastAndItsFirstFileLineCounts) {
    const auto program = install_fake(home / "elsewhere" / "ollama");
    // An empty line, a blank one and a folder come before the program; a CR ends the line.
    which_prints("\n  \n" + home.path().string() + "\n  " + program.string() + "\r\n/not/there\n");
    EXPECT_EQ(find_ollama_program(data_dir), program);
}

// One byte that is not valid UTF-8 anywhere in the output discards all of it, even the valid line
// before it.
TEST_F(FindProgramTest, WhichOutputThatIsNotUtf8FindsNothing) {
    const auto program = install_fake(home / "elsewhere" / "ollama");
    which_prints(program.string() + "\n\xff\n");
    EXPECT_EQ(find_ollama_program(data_dir), std::nullopt);
}

// Nothing is found with the tools folder's own which, and nothing after it is removed; a missing
// which is not an error.
TEST_F(FindProgramTest, NothingFoundWithoutAnyProgram) {
    EXPECT_EQ(find_ollama_program(data_dir), std::nullopt);
    std::filesystem::remove(tools / "which");
    EXPECT_EQ(find_ollama_program(data_dir), std::nullopt);
}

// A file that cannot be executed and a path that does not exist both fail; a working fake passes.
TEST_F(FindProgramTest, ABinaryThatCannotRunDoesNotWork) {
    write_file(home / "plain", "not a program");
    EXPECT_FALSE(engine_binary_works(home / "plain"));
    EXPECT_FALSE(engine_binary_works(home / "missing"));
    EXPECT_TRUE(engine_binary_works(install_fake(home / "ok" / "ollama")));
}

TEST(EngineHost, DropsLeadingSchemes) {
    struct Case {
        std::string base;
        std::string host;
    };
    for (const auto& c : {Case{"http://127.0.0.1:11435", "127.0.0.1:11435"},
                          Case{"https://localhost:8080", "localhost:8080"},
                          Case{"https://https://http://host:1", "host:1"},
                          Case{"http://https://host:1", "https://host:1"},
                          Case{"host:2", "host:2"}}) {
        EXPECT_EQ(engine_host(c.base), c.host) << c.base;
    }
}

}  // namespace
}  // namespace pallorin

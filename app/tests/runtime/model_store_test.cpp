// Model stores: names read from manifests trees (odd names, unreadable folders, links that
// loop), name matching, and the choice of the store a started server uses.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/model_store.hpp"
#include "runtime_support.hpp"

namespace pallorin {
namespace {

using testing::RuntimeTest;

// Writes a "{}" file at store/manifests/relative, creating its folders. The path below manifests
// is what scan_manifests turns into a model name.
void put_manifest(const std::filesystem::path& store, const std::string& relative) {
    const auto file = store / "manifests" / relative;
    std::filesystem::create_directories(file.parent_path());
    write_file(file, "{}");
}

// Sorts a copy, for comparing against scans whose order the test does not fix.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::ranges::sort(names);
    return names;
}

// Runs the scan as an ordinary user when the tests run as root, who may list any folder.
std::vector<std::string> scan_without_privileges(const std::filesystem::path& store) {
    // When not root the scan runs in this process. As root it runs in a forked child, because root
    // could list the locked folder and the skip would go unseen.
    if (::geteuid() != 0) return scan_manifests(store);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group is dropped before the user, because after setuid to an ordinary user the
        // process may no longer change its group.
        constexpr uid_t kNobody = 65534;
        // Exit code 3 reaches the parent's status check, which then throws.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
        std::string out;
        // Names go to the parent one per line through the pipe. _exit ends the forked copy without
        // running the test framework's exit handlers.
        for (const auto& name : scan_manifests(store)) out += name + "\n";
        (void)write_all(fds[1], out);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // The parent closed its write end first, so read returns 0 once the child's end closes and the
    // loop ends instead of blocking.
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that could not drop privileges exits 3, and a crashed child is not WIFEXITED. Both
    // throw rather than return an empty list that could pass as a result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the scan as nobody failed");
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

// Per the cases: a host first level and a "library" level are dropped, the last level becomes the
// tag after a colon, and the levels between are joined by "/". If no level is left for the name,
// there is no model. A level that is not valid UTF-8 is dropped before this is applied.
TEST(ScanManifests, NamesAModelByItsPathBelowManifests) {
    struct Case {
        std::string file;
        std::optional<std::string> model;
    };
    const std::vector<Case> cases{
        {"registry.ollama.ai/library/qwen2.5/7b-instruct-q4_K_M", "qwen2.5:7b-instruct-q4_K_M"},
        {"registry.ollama.ai/someone/model/latest", "someone/model:latest"},
        {"hf.co/org/repo/Q4_K_M", "org/repo:Q4_K_M"},
        {"someone/model/tag", "someone/model:tag"},  // no host: the first level stays
        {"library/llama3/8b", "llama3:8b"},
        {"registry.ollama.ai/orphan", std::nullopt},
        {"registry.ollama.ai/library/latest", std::nullopt},
        // A level that is not UTF-8 is left out, and the rest decides.
        {"registry.ollama.ai/library/bad\xff/latest", std::nullopt},
        {"registry.ollama.ai/someone/m\xff\xfeodel/latest", "someone:latest"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh store, so only its one manifest is scanned.
        TempDir store;
        put_manifest(store.path(), c.file);
        std::vector<std::string> want;
        if (c.model) want.push_back(*c.model);
        EXPECT_EQ(scan_manifests(store.path()), want) << c.file;
    }
}

// A missing manifests folder and a manifests entry that is a plain file both give an empty list,
// not an error.
TEST(ScanManifests, AStoreWithoutManifestsHoldsNothing) {
    TempDir store;
    EXPECT_TRUE(scan_manifests(store.path()).empty());
    write_file(store / "manifests", "not a folder");
    EXPECT_TRUE(scan_manifests(store.path()).empty());
}

// "shared" leads outside the store and gives shared:7b. The ".." and "." links lead back into
// folders already walked and add nothing. The dangling link is not a folder, so it is read as a
// manifest named dangling.
TEST(ScanManifests, FollowsLinkedFoldersButWalksALoopOnce) {
    TempDir store;
    TempDir elsewhere;
    put_manifest(store.path(), "registry.ollama.ai/library/llama3/8b");
    write_file(elsewhere / "7b", "{}");
    const auto library = store / "manifests" / "registry.ollama.ai" / "library";
    std::filesystem::create_directory_symlink(elsewhere.path(), library / "shared");
    // Two links back up the tree: followed blindly they would branch without end.
    std::filesystem::create_directory_symlink("..", library / "llama3" / "again");
    std::filesystem::create_directory_symlink(".", library / "here");
    std::filesystem::create_symlink("missing", library / "llama3" / "dangling");

    EXPECT_EQ(sorted(scan_manifests(store.path())), (std::vector<std::string>{"llama3:8b", "llama3:dangling", "shared:7b"}));
}

TEST(ScanManifests, SkipsAFolderThatCannotBeListed) {
    TempDir store;
    put_manifest(store.path(), "registry.ollama.ai/library/llama3/8b");
    put_manifest(store.path(), "registry.ollama.ai/library/qwen2.5/7b");
    const auto locked = store / "manifests" / "registry.ollama.ai" / "library" / "qwen2.5";
    // Sets the store root to all rights except group and other write, so other users can enter and
    // read it and the unprivileged scan reaches the tree at all.
    std::filesystem::permissions(store.path(), std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                                   ~std::filesystem::perms::group_write);
    // qwen2.5 gets no rights at all, so listing it fails and only llama3:8b remains.
    std::filesystem::permissions(locked, std::filesystem::perms::none);

    EXPECT_EQ(scan_without_privileges(store.path()), (std::vector<std::string>{"llama3:8b"}));
    // Restores owner access afterwards so the folder can be removed with the rest of the store.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// Per the table, a name matches when it equals the wanted name or continues it with '-' or ':'. A
// longer version ("2.50"), an underscore, a shorter name, another tag and another letter case do
// not match.
TEST(ModelNameMatches, TakesTheWantedNameOrAVariantOfIt) {
    struct Case {
        std::string_view installed;
        std::string_view wanted;
        bool matches;
    };
    for (const auto& c : {
             Case{"qwen2.5:7b-instruct-q4_K_M-fp16", "qwen2.5:7b-instruct-q4_K_M", true},
             Case{"qwen2.5:7b-instruct-q4_K_M", "qwen2.5:7b-instruct-q4_K_M", true},
             Case{"qwen2.5:7b", "qwen2.5", true},
             Case{"llama3-instruct:8b", "llama3", true},
             Case{"qwen2.5:3b", "qwen2.5:7b", false},
             Case{"qwen2.50:7b", "qwen2.5", false},
             Case{"qwen2.5_7b", "qwen2.5", false},
             Case{"qwen", "qwen2.5", false},
             Case{"Qwen2.5:7b", "qwen2.5", false},
         }) {
        EXPECT_EQ(model_name_matches(c.installed, c.wanted), c.matches) << c.installed << " / " << c.wanted;
    }
}

// These names are refused whatever their letter case; an ordinary instruct model is accepted.
TEST(UsableForNotes, RefusesEmbeddingAndVisionModelsInAnyCase) {
    for (std::string_view name : {"nomic-embed-text:latest", "moondream:1.8b", "LLaVA:7b", "clip-vit:base",
                                  "qwen2.5-VISION:3b"}) {
        EXPECT_FALSE(usable_for_notes(name)) << name;
    }
    EXPECT_TRUE(usable_for_notes("qwen2.5:7b-instruct-q4_K_M"));
}

// The program's own data/ollama/models store is kept even though it does not exist. Any other
// store is kept only when its manifests entry is a folder.
TEST(KeepModelStore, KeepsStoresWithManifestsAndAlwaysTheProgramsOwn) {
    TempDir data;
    TempDir other;
    std::filesystem::create_directories(other / "with" / "manifests");
    std::filesystem::create_directories(other / "file");
    write_file(other / "file" / "manifests", "");

    EXPECT_TRUE(keep_model_store(data.path(), data / "ollama" / "models"));
    EXPECT_TRUE(keep_model_store(data.path(), other / "with"));
    EXPECT_FALSE(keep_model_store(data.path(), other / "file"));
    EXPECT_FALSE(keep_model_store(data.path(), other / "missing"));
}

// Points USERPROFILE and APPDATA into home. The two helpers build the store paths the tests expect
// choose_model_store to look at.
class ChooseModelStoreTest : public RuntimeTest {
protected:
    std::filesystem::path profile_store() const { return home / "profile" / ".ollama" / "models"; }
    std::filesystem::path app_data_store(std::string_view entry) const {
        return home / "appdata" / entry / "ollama" / "models";
    }
    void SetUp() override {
        RuntimeTest::SetUp();
        // appdata is created in advance so it exists even in tests that put no store into it.
        std::filesystem::create_directories(home / "appdata");
        env_set("USERPROFILE", (home / "profile").string());
        env_set("APPDATA", (home / "appdata").string());
    }
    static constexpr const char* kWanted = "qwen2.5:7b-instruct-q4_K_M";
};

// When no candidate holds a manifest, the result falls back to the program's own store.
TEST_F(ChooseModelStoreTest, TheProgramsOwnStoreWhenNoOtherHoldsAModel) {
    EXPECT_EQ(choose_model_store(data_dir, kWanted), data_dir / "ollama" / "models");
}

// Stores holding only embedding or vision models are passed over; the upper-case VISION still
// counts.
TEST_F(ChooseModelStoreTest, AStoreOfEmbeddingAndVisionModelsIsNotTaken) {
    put_manifest(profile_store(), "registry.ollama.ai/library/nomic-embed-text/latest");
    put_manifest(profile_store(), "registry.ollama.ai/library/llava/7b");
    put_manifest(app_data_store("a"), "registry.ollama.ai/library/Qwen2.5-VISION/3b");
    EXPECT_EQ(choose_model_store(data_dir, kWanted), data_dir / "ollama" / "models");
}

// The APPDATA store with the wanted model beats the profile store, which holds only another usable
// model.
TEST_F(ChooseModelStoreTest, TheWantedModelWinsOverAnyUsableOne) {
    put_manifest(profile_store(), "registry.ollama.ai/library/llama3/8b");
    put_manifest(app_data_store("z"), "registry.ollama.ai/library/qwen2.5/7b-instruct-q4_K_M");
    EXPECT_EQ(choose_model_store(data_dir, kWanted), app_data_store("z"));
}

// With no store holding the wanted model, the usable store whose path sorts first wins: entry a,
// although it was written second.
TEST_F(ChooseModelStoreTest, AmongUsableStoresTheFirstByPathWins) {
    put_manifest(app_data_store("b"), "registry.ollama.ai/library/llama3/8b");
    put_manifest(app_data_store("a"), "registry.ollama.ai/library/mistral/7b");
    put_manifest(app_data_store("c"), "registry.ollama.ai/library/gemma/2b");
    EXPECT_EQ(choose_model_store(data_dir, kWanted), app_data_store("a"));
}

}  // namespace
}  // namespace pallorin

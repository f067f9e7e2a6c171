// Where transcription looks for its model: the folders in order and the size chosen.
#include "whisper/whisper_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../support/scoped_env.hpp"
#include "platform/env.hpp"
#include "wav_fixture.hpp"

namespace pallorin {
namespace {

using pallorin::testing::ScopedEnv;

// With PALLORIN_MODELS_DIR unset, only the data folder's models folder is listed. With it set, its
// value comes first and the data folder's models folder second. An empty value is still listed as
// a folder of its own, so "" stays distinct from unset.
TEST(ModelFolders, TheNamedFolderComesFirstEvenWhenEmpty) {
    ScopedEnv saved{"PALLORIN_MODELS_DIR"};
    const std::filesystem::path data_dir = "/data/com.pallorin.app";
    struct Case {
        std::optional<std::string> named;
        std::vector<std::filesystem::path> want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"/data/com.pallorin.app/models"}},
        {"/shared/models", {"/shared/models", "/data/com.pallorin.app/models"}},
        {"", {"", "/data/com.pallorin.app/models"}},
    };
    for (const auto& c : cases) {
        // An empty string still goes through env_set, so the third case tests a set but empty
        // variable and not an unset one.
        c.named ? env_set("PALLORIN_MODELS_DIR", *c.named) : env_unset("PALLORIN_MODELS_DIR");
        // A failing case is labelled with the value it set, or "(unset)" when std::nullopt stands
        // for removing the variable.
        EXPECT_EQ(model_folders(data_dir), c.want) << c.named.value_or("(unset)");
    }
}

// The chosen size is searched in every folder before the other size is tried anywhere, so a later
// folder can win. Only the exact string "base" puts base first: "Base" and "medium" both put small
// first, yet still fall back to base when no small file exists.
TEST(ResolveWhisperModel, TheChosenSizeInAnyFolderBeatsTheOtherSizeInAnEarlierOne) {
    // Folder 0 stands for PALLORIN_MODELS_DIR, folder 1 for the data folder's models.
    struct File {
        int folder;
        std::string name;
    };
    struct Case {
        const char* what;
        std::string setting;
        std::vector<File> files;
        // std::nullopt means no model should be found and the fixed error text is expected
        // instead.
        std::optional<File> want;
    };
    const std::vector<Case> cases = {
        {"base chosen, only small there", "base", {{1, "ggml-small.bin"}}, File{1, "ggml-small.bin"}},
        {"small chosen, base earlier", "small", {{0, "ggml-base.bin"}, {1, "ggml-small.bin"}}, File{1, "ggml-small.bin"}},
        {"base chosen, small earlier", "base", {{0, "ggml-small.bin"}, {1, "ggml-base.bin"}}, File{1, "ggml-base.bin"}},
        {"small in both folders", "small", {{0, "ggml-small.bin"}, {1, "ggml-small.bin"}}, File{0, "ggml-small.bin"}},
        {"base in both folders", "base", {{0, "ggml-base.bin"}, {1, "ggml-base.bin"}}, File{0, "ggml-base.bin"}},
        {"only exactly base picks base first", "Base", {{0, "ggml-base.bin"}, {1, "ggml-small.bin"}},
         File{1, "ggml-small.bin"}},
        {"any other value picks small first", "medium", {{0, "ggml-base.bin"}}, File{0, "ggml-base.bin"}},
        {"nothing anywhere", "small", {}, std::nullopt},
        {"other names are not models", "small", {{0, "ggml-small.bin.part"}, {1, "ggml-tiny.bin"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh TempFolder, so files written for one case never show up in the
        // next.
        test::TempFolder home;
        // The index in File::folder is the position in this list, which is also the search order
        // passed to resolve_whisper_model.
        const std::vector<std::filesystem::path> folders = {home.path() / "named", home.path() / "models"};
        for (const auto& folder : folders) std::filesystem::create_directories(folder);
        // Each file is given content, so it exists as a non-empty regular file.
        for (const auto& file : c.files) std::ofstream(folders[file.folder] / file.name) << "model";
        auto found = resolve_whisper_model(folders, c.setting);
        if (!c.want) {
            ASSERT_FALSE(found) << c.what;
            EXPECT_EQ(found.error(), "Download a Whisper model in Settings before transcribing.") << c.what;
            continue;
        }
        // When a case fails, the resolver's error text is printed beside the case name.
        ASSERT_TRUE(found) << c.what << ": " << found.error();
        EXPECT_EQ(*found, folders[c.want->folder] / c.want->name) << c.what;
    }
}

// A directory with a model's name does not count, and neither does a dangling symlink. A symlink
// to a real file counts, and the path returned is the link's own path, not its target.
TEST(ResolveWhisperModel, OnlyRegularFilesCountAndLinksAreFollowed) {
    test::TempFolder home;
    const auto named = home.path() / "named";
    const auto models = home.path() / "models";
    std::filesystem::create_directories(named / "ggml-small.bin");  // a folder of that name
    std::filesystem::create_directories(models);
    // The target gone.bin is never created, so this link dangles.
    std::filesystem::create_symlink(home.path() / "gone.bin", models / "ggml-small.bin");
    const auto real = home.write("real-base.bin", "model");
    std::filesystem::create_symlink(real, models / "ggml-base.bin");

    auto found = resolve_whisper_model({named, models}, "small");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, models / "ggml-base.bin");
    // "small" is reported absent even though ggml-base.bin is present, so model_file_present looks
    // only for the size it is given.
    EXPECT_FALSE(model_file_present({named, models}, "small"));
    EXPECT_TRUE(model_file_present({named, models}, "base"));
}

}  // namespace
}  // namespace pallorin

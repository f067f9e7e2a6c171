// The files the program's exit removes: those still listed, and nothing that was let go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/tests/support/processes.hpp"
#include "common/testing/temp_folder.hpp"
#include "platform/exit_removals.hpp"

namespace pallorin {
namespace {

namespace fs = std::filesystem;

TEST(UnfinishedFiles, TheExitRemovesWhatIsStillListed) {
    testing::run_in_own_process([] {
        test_support::TempFolder folder;
        for (const char* name : {"cut.wav", "done.wav", "moved.wav", "failed.wav"}) {
            std::ofstream(folder / name) << "RIFF";
        }
        auto cut = list_unfinished_file(folder / "cut.wav");
        auto done = list_unfinished_file(folder / "done.wav");
        auto moved_from = list_unfinished_file(folder / "moved.wav");
        ASSERT_TRUE(cut && done && moved_from);
        done->release();
        ListedForExit moved = std::move(*moved_from);
        {
            // Its maker removed it after a failure and let it go.
            auto failed = list_unfinished_file(folder / "failed.wav");
            fs::remove(folder / "failed.wav");
        }

        remove_unfinished_files();

        EXPECT_FALSE(fs::exists(folder / "cut.wav"));
        EXPECT_TRUE(fs::exists(folder / "done.wav"));
        EXPECT_FALSE(fs::exists(folder / "moved.wav"));
        EXPECT_FALSE(fs::exists(folder / "failed.wav"));
        auto late = list_unfinished_file(folder / "late.wav");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), "Operation canceled (os error 125)");
    });
}

}  // namespace
}  // namespace pallorin

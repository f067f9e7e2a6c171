// An outside program that prints past the bound is ended with everything it started in its
// group, not only its first process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/tests/support/processes.hpp"
#include "common/testing/temp_folder.hpp"
#include "whisper/capped_run.hpp"

namespace pallorin {
namespace {

TEST(CappedRun, PastTheBoundTheWholeGroupIsEnded) {
    test_support::TempFolder folder;
    const auto pids = folder / "pids";
    SpawnOptions options;
    // A helper that outlasts the program's first process, then more output than the bound.
    options.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + pids.string() + "'; head -c 100000 /dev/zero"};
    options.ends_with_program = true;
    options.pipe_stdout = options.pipe_stderr = true;

    auto ran = run_with_output_cap(options, 1000);

    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(*ran);
    std::ifstream in(pids);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_runs(helper); })) << "the helper still runs";
    if (testing::process_runs(helper)) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace pallorin

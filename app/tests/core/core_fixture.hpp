#pragma once
// AppState on a real data folder, driven in-process through the headless shell.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/setup.hpp"
#include "harness/headless_shell.hpp"
#include "test_support.hpp"

namespace pallorin::test {

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = home.path() / "com.pallorin.app";
        shell = std::make_unique<HeadlessShell>(
            HeadlessShell::Folders{data_dir, home.path() / "bin", home.path() / "lib"},
            HeadlessShell::line_collector([this](std::string line) {
                std::lock_guard lock(lines_mutex);
                lines.push_back(std::move(line));
            }));
        auto made = setup_app(*shell);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
    }

    // Keeps the library lock for the statement at hand.
    Guarded<Library>::Guard library_guard() { return *state->db.lock(); }

    TempDir home;
    std::filesystem::path data_dir;
    std::unique_ptr<HeadlessShell> shell;
    std::unique_ptr<AppState> state;
    std::mutex lines_mutex;
    std::vector<std::string> lines;
};

}  // namespace pallorin::test

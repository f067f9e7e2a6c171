/*
 * Stands in for the app's host during engine tests. EventShell records every event it is given
 * under a mutex and places its data, resource and executable folders under one temporary home.
 * EngineFixture points the engine URL at a fake Ollama server and resets the test engine timeout
 * around each test. NotesFixture builds a real AppState from that shell, saves settings with notes
 * on, and offers helpers that seed meetings into the library and read them back.
 */
#pragma once
// The engine tests' setting: a fake engine, a shell that keeps every event, and (for the notes
// cases) a real data folder with its library.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/support/fake_ollama.hpp"
#include "app/tests/support/scoped_env.hpp"
#include "common/testing/temp_folder.hpp"
#include "core/app_state.hpp"
#include "core/library.hpp"
#include "core/settings.hpp"
#include "core/setup.hpp"
#include "core/shell.hpp"
#include "engine/engine_client.hpp"
#include "platform/env.hpp"

namespace pallorin::test {

using testing::FakeOllama;

struct SentEvent {
    std::string name;
    std::string payload;  // exactly as sent
};

class EventShell : public Shell {
public:
    // Only the path is kept; no folder is created here, and setup_app creates what it needs later.
    explicit EventShell(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    // Guarded because a run can emit from another thread while the test reads, as in the test
    // where summarize_meeting runs under std::async.
    void emit_json(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    std::expected<std::filesystem::path, std::string> data_dir() const override { return data_dir_; }
    // Both folders are children of the data folder, so one temporary home holds everything a test
    // touches.
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return data_dir_ / "lib"; }
    std::expected<std::filesystem::path, std::string> executable_dir() const override { return data_dir_ / "bin"; }
    // Opening a path does nothing and always reports success.
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }

    // Returns a copy taken under the lock, so callers can walk it while new events keep arriving.
    std::vector<SentEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // "name payload" per event, for comparing whole sequences.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // One space separates name and payload, and the payload is kept byte for byte, so expected
        // lines must match the JSON text exactly.
        for (const auto& event : events()) out.push_back(event.name + " " + event.payload);
        return out;
    }

private:
    std::filesystem::path data_dir_;
    // Mutable so the const readers can still take the lock.
    mutable std::mutex mutex_;
    // Events are kept in arrival order, and that order is what the sequence comparisons check.
    std::vector<SentEvent> events_;
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Every engine call in the test goes to the fake server unless a test overwrites the
        // variable itself.
        env_set("PALLORIN_OLLAMA_URL", engine.base_url());
        // The value 0 is set both here and in TearDown, so each test starts and leaves with the
        // same timeout.
        set_engine_timeout_for_tests(0);
    }
    void TearDown() override { set_engine_timeout_for_tests(0); }

    testing::ScopedEnv env_kept{"PALLORIN_OLLAMA_URL"};
    FakeOllama engine;
    test_support::TempFolder home;
    // home is declared before shell, and members are built in declaration order, so home.path() is
    // valid when shell is built.
    EventShell shell{home.path() / "com.pallorin.app"};
};

// The notes cases: AppState on a real library, notes switched on.
class NotesFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // setup_app builds the library under the shell's data folder. A fatal assertion here stops
        // SetUp, and the test body is then not run.
        auto made = setup_app(shell);
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        set_notes(true);
    }

    // Both false and an unset value are passed by the refusal test, and both are refused as notes
    // off.
    void set_notes(std::optional<bool> on) {
        Settings settings = default_settings();
        settings.summaries = on;
        // This model name is the one notes_request_body writes into every expected request.
        settings.llm_model = "notes-model";
        ASSERT_TRUE(save_settings(state->data_dir, settings));
    }

    std::string seed(const std::string& transcript, const std::string& language = "en",
                     const std::string& status = kStatusTranscribed) {
        Meeting meeting;
        meeting.id = new_meeting_id();
        // A fixed creation time keeps the stored records predictable between runs.
        meeting.created_ms = 1767225600000;
        meeting.wav_path = (state->data_dir / "recordings" / "a.wav").string();
        meeting.duration_ms = 60000;
        meeting.transcript = transcript;
        meeting.segments = {{0, 1000, "hello", "mic"}};
        meeting.language = language;
        meeting.status = status;
        // Holds the library lock only while the new meeting is stored; the guard is released on
        // return.
        auto library = state->db.lock();
        EXPECT_TRUE(library);
        EXPECT_TRUE(store_new_meeting(**library, meeting));
        return meeting.id;
    }

    // The meeting as stored, read past a broken lock as another program would read the file.
    Meeting stored(const std::string& id) {
        auto meeting = stored_or_error(id);
        EXPECT_TRUE(meeting) << meeting.error();
        // A missing or unreadable meeting has already failed the test through the EXPECT above; an
        // empty Meeting is returned so the caller can go on.
        return meeting.value_or(Meeting{});
    }
    std::expected<Meeting, std::string> stored_or_error(const std::string& id) {
        // Unlike lock(), this still reads after a lock has been broken, so tests can check what
        // was stored after a failed run.
        auto library = state->db.lock_ignoring_broken();
        return read_meeting(*library, id);
    }

    std::unique_ptr<AppState> state;
};

}  // namespace pallorin::test

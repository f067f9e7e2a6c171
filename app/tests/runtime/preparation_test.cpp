// ensure_local_runtime end to end: the fake `ollama` program started as the program's own
// server, a loopback server standing in for one the user already runs, and a loopback model hub.

#include <signal.h>

#include <atomic>

#include "app/tests/support/fake_ollama.hpp"
#include "common/os_error.hpp"
#include "engine/engine_client.hpp"
#include "runtime/engine_process.hpp"
#include "runtime/local_runtime.hpp"
#include "runtime_support.hpp"

namespace pallorin {
namespace {

using testing::FakeMode;
using testing::RuntimeTest;
using testing::Step;

// Names that continue this one, like the -fp16 one below, also satisfy the notes step.
constexpr const char* kWanted = "qwen2.5:7b-instruct-q4_K_M";

// A server the user already runs: /api/tags lists `models`, /api/pull streams progress and
// adds the model. Every request is counted.
class RunningServer {
public:
    // tags_status sets the HTTP status of /api/tags while the same list is still sent, so a server
    // can send models and yet count as absent.
    explicit RunningServer(std::vector<std::string> models, int tags_status = 200)
        : models_(std::move(models)), tags_status_(tags_status) {
        http.server.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
            // requests is atomic because the handlers run on the server's threads while the test
            // reads the count.
            ++requests;
            std::lock_guard lock(mutex_);
            nlohmann::json list = nlohmann::json::array();
            for (const auto& name : models_) list.push_back({{"name", name}, {"size", 1}});
            res.status = tags_status_;
            res.set_content(nlohmann::json{{"models", list}}.dump(), "application/json");
        });
        http.server.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            std::lock_guard lock(mutex_);
            pull_bodies.push_back(req.body);
            // A pull adds the requested name to the list, so a later /api/tags shows the model. A
            // body without "name" adds an empty name.
            models_.push_back(nlohmann::json::parse(req.body).value("name", ""));
            // Three NDJSON lines; only the middle one has total and completed, and 1 of 4 gives
            // the 25 seen in the pull test.
            res.set_content("{\"status\":\"pulling manifest\"}\n{\"status\":\"downloading\",\"total\":4,\"completed\":1}\n"
                            "{\"status\":\"success\"}\n",
                            "application/x-ndjson");
        });
        // Started at the end of construction, after both routes exist.
        http.start();
    }
    std::string url() const { return http.url(""); }

    std::atomic<int> requests{0};
    // Filled under mutex_ and read by the test only after prepare returns.
    std::vector<std::string> pull_bodies;

private:
    std::mutex mutex_;
    std::vector<std::string> models_;
    int tags_status_;
    // Declared last, so it is destroyed before models_ and mutex_, which its handlers use.
    LoopbackServer http;
};

// prepare uses the fixture's shell, data_dir and probes. Tests that need their own step record
// build a fresh RuntimeShell instead.
class PreparationTest : public RuntimeTest {
protected:
    std::expected<std::string, std::string> prepare(bool notes, const std::string& whisper_model = "small") {
        return ensure_local_runtime(shell, data_dir, kWanted, whisper_model, notes, probes);
    }
    // The steps recorded when the whisper model file is already present: a start at 0, 100 with
    // the file name, then ready.
    const std::vector<Step> kWhisperPresent{{"whisper", 0, ""}, {"whisper", 100, "ggml-small.bin"}, {"ready", 100, ""}};
};

// With notes off, no engine step is recorded and the running server gets no request. The empty
// journal shows the installed program never ran, yet the data/ollama/models folder is still
// created.
TEST_F(PreparationTest, WithoutNotesNoEngineIsLookedForAndTheModelOnDiskIsTaken) {
    RunningServer running({kWanted});
    probes.running_server = running.url();
    install_fake(data_dir / "ollama" / "runtime" / "ollama");
    put_model_file("ggml-small.bin", testing::kModelBytes);

    auto prepared = prepare(false);

    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(*prepared, kWanted);
    EXPECT_EQ(shell.steps(), kWhisperPresent);
    EXPECT_EQ(running.requests, 0);
    EXPECT_TRUE(journal_lines().empty()) << "the Ollama program was run";
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "ollama" / "models"));
}

TEST_F(PreparationTest, TheWhisperModelSettingPicksTheFile) {
    struct Case {
        std::string setting;
        std::string file;
    };
    // Only the exact lowercase "base" picks ggml-base.bin; "BASE" and the unknown "medium" both
    // fall back to ggml-small.bin.
    for (const auto& c : {Case{"base", "ggml-base.bin"}, Case{"BASE", "ggml-small.bin"}, Case{"medium", "ggml-small.bin"}}) {
        // A fresh shell per case, so steps()[1] is that case's whisper step.
        testing::RuntimeShell fresh(exe_dir);
        put_model_file(c.file, testing::kModelBytes);
        auto prepared = ensure_local_runtime(fresh, data_dir, kWanted, c.setting, false, probes);
        ASSERT_TRUE(prepared) << c.setting << ": " << prepared.error();
        EXPECT_EQ(fresh.steps()[1], Step("whisper", 100, c.file)) << c.setting;
        EXPECT_TRUE(whisper_model_ready(data_dir, c.setting));
        // Removed so that the next case does not find this case's file already in place.
        std::filesystem::remove(data_dir / "models" / c.file);
    }
}

TEST_F(PreparationTest, AMissingOrTooSmallModelIsDownloadedFromTheHub) {
    // Runs once with no file and once with a 1000000-byte file. Both are downloaded, so that size
    // is below what counts as a model.
    for (std::optional<std::uint64_t> existing : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1000000}}) {
        testing::RuntimeShell fresh(exe_dir);
        if (existing) put_model_file("ggml-small.bin", *existing);
        LoopbackServer hub;
        const std::string body = patterned_body(testing::kModelBytes);
        std::string asked;
        // The hub answers any path under /owner and records which one was asked, so the check
        // below pins the URL built from PALLORIN_MODEL_HUB_URL.
        hub.server.Get(R"(/owner/.*)", [&](const httplib::Request& req, httplib::Response& res) {
            asked = req.path;
            res.set_content(body, "application/octet-stream");
        });
        hub.start();
        env_set("PALLORIN_MODEL_HUB_URL", hub.url("/owner"));

        auto prepared = ensure_local_runtime(fresh, data_dir, kWanted, "small", false, probes);

        ASSERT_TRUE(prepared) << prepared.error();
        // The file name is appended to a fixed path below the hub URL.
        EXPECT_EQ(asked, "/owner/whisper.cpp/resolve/main/ggml-small.bin");
        EXPECT_TRUE(read_file(data_dir / "models" / "ggml-small.bin") == body);
        auto steps = fresh.steps();
        ASSERT_GE(steps.size(), 3u);
        EXPECT_EQ(steps.front(), Step("whisper", 0, ""));
        EXPECT_EQ(steps[steps.size() - 2], Step("whisper", 100, "ggml-small.bin"));
        EXPECT_EQ(steps.back(), Step("ready", 100, ""));
        // Every step after the first and before ready names the file, whatever its progress value.
        for (std::size_t i = 1; i + 1 < steps.size(); ++i) EXPECT_EQ(std::get<2>(steps[i]), "ggml-small.bin");
        std::filesystem::remove(data_dir / "models" / "ggml-small.bin");
    }
}

// The hub has no routes, so the download gets 404 and the downloader's text is returned as it is.
// Only the opening whisper step is recorded.
TEST_F(PreparationTest, AFailedModelDownloadAnswersTheDownloadersText) {
    LoopbackServer hub;
    hub.start();
    env_set("PALLORIN_MODEL_HUB_URL", hub.url(""));

    auto prepared = prepare(false);

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(),
              "Download was refused (404 Not Found) for " + hub.url("/whisper.cpp/resolve/main/ggml-small.bin"));
    EXPECT_EQ(shell.steps(), (std::vector<Step>{{"whisper", 0, ""}}));
}

// Each case removes one executable. The step lists show whisper-cli is checked before the model
// step and the recorder after it.
TEST_F(PreparationTest, MissingPiecesFailWithTheirOwnTexts) {
    struct Case {
        std::string name;
        std::function<void()> break_it;
        std::string error;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"no whisper-cli", [this] { std::filesystem::remove(data_dir / "bin" / "whisper-cli"); },
         "This Pallorin install is missing Whisper. Download the latest Mac installer.",
         {{"whisper", 0, ""}}},
        {"no recorder", [this] { std::filesystem::remove(exe_dir / "pallorin-recorder"); },
         "The recorder is not installed with Pallorin. Reinstall Pallorin.",
         {{"whisper", 0, ""}, {"whisper", 100, "ggml-small.bin"}}},
    };
    for (const auto& c : cases) {
        testing::RuntimeShell fresh(exe_dir);
        put_model_file("ggml-small.bin", testing::kModelBytes);
        // Both executables are recreated in each case, so only c.break_it decides what is missing.
        write_file(data_dir / "bin" / "whisper-cli", "#!/bin/sh\n");
        write_file(exe_dir / "pallorin-recorder", "#!/bin/sh\n");
        c.break_it();

        auto prepared = ensure_local_runtime(fresh, data_dir, kWanted, "small", false, probes);

        ASSERT_FALSE(prepared) << c.name;
        EXPECT_EQ(prepared.error(), c.error) << c.name;
        EXPECT_EQ(fresh.steps(), c.steps) << c.name;
    }
}

// A file where the ollama folder must go makes the folder creation fail with the system's text.
// This happens before any step is recorded.
TEST_F(PreparationTest, AFolderThatCannotBeMadeAnswersTheSystemsText) {
    std::filesystem::create_directories(data_dir);
    write_file(data_dir / "ollama", "in the way");

    auto prepared = prepare(false);

    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().find("(os error "), std::string::npos) << prepared.error();
    EXPECT_TRUE(shell.steps().empty());
}

// The last checks find a piece that is still not in place after its own step.
TEST_F(PreparationTest, TheFinalChecksFailWithTheirOwnTexts) {
    // A hub that serves a file too small to be a model: the download itself succeeds.
    LoopbackServer hub;
    // Any path returns 1000 bytes, so the download succeeds but the final check finds the file too
    // small.
    hub.server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1000, 'm'), "application/octet-stream");
    });
    hub.start();
    {
        SCOPED_TRACE("a downloaded model too small to be one");
        env_set("PALLORIN_MODEL_HUB_URL", hub.url(""));
        auto prepared = prepare(false);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(),
                  "Whisper is not ready. The transcription program and its model both have to finish downloading.");
        // The run stops before the ready step.
        EXPECT_NE(shell.steps().back(), Step("ready", 100, ""));
    }
    {
        SCOPED_TRACE("a notes model that is gone again by the end");
        put_model_file("ggml-small.bin", testing::kModelBytes);
        // A running server that lists the model to the probe and to the model step, then no more.
        testing::FakeOllama running;
        const std::string listed = nlohmann::json{{"models", {{{"name", kWanted}, {"size", 1}}}}}.dump();
        // Only two answers are queued, for the probe and for the notes step. The final check that
        // follows does not see the model, as the expected error shows.
        running.queue("/api/tags", testing::FakeOllama::fixed(200, listed));
        running.queue("/api/tags", testing::FakeOllama::fixed(200, listed));
        probes.running_server = running.base_url();
        testing::RuntimeShell fresh(exe_dir);

        auto prepared = ensure_local_runtime(fresh, data_dir, kWanted, "small", true, probes);

        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), std::string("The notes model ") + kWanted + " is not ready.");
        // The notes step reports have: with the name, since the model was listed. The final check
        // fails after the whisper steps, so there is no ready step.
        std::vector<Step> want{{"engine", -1, "check"}, {"engine", 100, ""}, {"notes", 100, std::string("have:") + kWanted},
                               {"whisper", 0, ""}, {"whisper", 100, "ggml-small.bin"}};
        EXPECT_EQ(fresh.steps(), want);
        // No pull was sent, since the model was listed when the notes step ran.
        EXPECT_TRUE(running.requests("/api/pull").empty());
    }
}

// The store chosen for the program's own server is the one that server is told to use.
TEST_F(PreparationTest, TheChosenModelStoreReachesTheStartedServer) {
    install_fake(data_dir / "ollama" / "runtime" / "ollama");
    // Written before the run so the started server lists the wanted model and the notes step finds
    // it present.
    write_file(listed_models(), std::string(kWanted) + "\n");
    put_model_file("ggml-small.bin", testing::kModelBytes);
    // Writes one manifest under library/name/tag, the layout scan_manifests reads as name:tag.
    const auto manifest = [](const std::filesystem::path& store, const std::string& name, const std::string& tag) {
        const auto folder = store / "manifests" / "registry.ollama.ai" / "library" / name;
        std::filesystem::create_directories(folder);
        write_file(folder / tag, "{}");
    };
    const auto profile_store = home.path() / "profile" / ".ollama" / "models";
    const auto app_data_store = home.path() / "roaming" / "vendor" / "ollama" / "models";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::filesystem::path chosen;
    };
    const std::vector<Case> cases = {
        {"a store holding the wanted model",
         [&] {
             // The profile store holds the wanted model and is chosen once USERPROFILE points at
             // it.
             manifest(profile_store, "qwen2.5", "7b-instruct-q4_K_M");
             env_set("USERPROFILE", (home.path() / "profile").string());
         },
         profile_store},
        {"a store holding another model fit for notes",
         [&] {
             // The program's own store holds only an embedding model, so the APPDATA store's
             // llama3 wins as the usable one.
             manifest(data_dir / "ollama" / "models", "nomic-embed-text", "latest");
             manifest(app_data_store, "llama3", "8b");
             env_set("APPDATA", (home.path() / "roaming").string());
         },
         app_data_store},
    };
    // The cases run in order on one fixture. The second case keeps the first case's manifests on
    // disk, but USERPROFILE is unset by then, so the profile store is out of view.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();

        auto prepared = prepare(true);

        ASSERT_TRUE(prepared) << prepared.error();
        // OLLAMA_MODELS in the started server's environment must be the chosen store, and the log
        // line must name it.
        EXPECT_EQ(serve_environment()["OLLAMA_MODELS"], c.chosen.string());
        EXPECT_NE(log_text().find(" Model library: " + c.chosen.string() + "\n"), std::string::npos);
        // Stopping the engine between cases makes the next prepare start a new server that is
        // given the new store.
        stop_local_engine();
        env_unset("USERPROFILE");
        env_unset("APPDATA");
    }
}

TEST_F(PreparationTest, AServerAlreadyRunningIsUsedAndNeverStarted) {
    // The server lists only an -fp16 variant, which model_name_matches accepts, so the notes step
    // reports have: with the wanted name.
    RunningServer running({"qwen2.5:7b-instruct-q4_K_M-fp16"});
    probes.running_server = running.url();
    install_fake(data_dir / "ollama" / "runtime" / "ollama");
    put_model_file("ggml-small.bin", testing::kModelBytes);

    auto prepared = prepare(true);

    ASSERT_TRUE(prepared) << prepared.error();
    // After success the variable holds the running server's address.
    EXPECT_EQ(env_get("PALLORIN_OLLAMA_URL"), running.url());
    // The engine check ends at 100 once a server answers. There is no start step, because nothing
    // was started.
    std::vector<Step> want{{"engine", -1, "check"}, {"engine", 100, ""}, {"notes", 100, std::string("have:") + kWanted}};
    want.insert(want.end(), kWhisperPresent.begin(), kWhisperPresent.end());
    EXPECT_EQ(shell.steps(), want);
    EXPECT_TRUE(journal_lines().empty());
    // The slot stays empty, so stop_local_engine has no process of this run to end.
    EXPECT_FALSE(engine_in_slot());
    const auto log = log_text();
    EXPECT_NE(log.find(" Using the Ollama server already running on this PC. Pallorin will not stop it.\n"),
              std::string::npos);
    EXPECT_NE(log.find(std::string(" Notes model ") + kWanted + " is already on this PC. Not downloading it again.\n"),
              std::string::npos);
}

// Steps: a notes start at 0, then one step per pull line (0, 1 of 4 = 25, then 0), then notes 100
// with no name once the model shows up in the list.
TEST_F(PreparationTest, AMissingNotesModelIsPulledIntoTheRunningServer) {
    RunningServer running({"llama3:8b"});
    probes.running_server = running.url();
    put_model_file("ggml-small.bin", testing::kModelBytes);

    auto prepared = prepare(true);

    ASSERT_TRUE(prepared) << prepared.error();
    // The "success" line has no total, so it reports 0.
    std::vector<Step> want{{"engine", -1, "check"}, {"engine", 100, ""}, {"notes", 0, kWanted},
                           {"notes", 0, kWanted},   {"notes", 25, kWanted}, {"notes", 0, kWanted},
                           {"notes", 100, ""}};
    want.insert(want.end(), kWhisperPresent.begin(), kWhisperPresent.end());
    EXPECT_EQ(shell.steps(), want);
    // Exactly one pull was sent, whose body names the model and asks for streaming.
    ASSERT_EQ(running.pull_bodies.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(running.pull_bodies[0]), (nlohmann::json{{"name", kWanted}, {"stream", true}}));
    EXPECT_NE(log_text().find(std::string(" Downloading notes model ") + kWanted + ".\n"), std::string::npos);
}

// A 404 on /api/tags counts as no running server, although a list is sent. With no program
// installed the next step is the download, which is only set up for 64-bit Windows, so the run
// fails there with engine 0.
TEST_F(PreparationTest, ARunningServerThatAnswers404CountsAsAbsent) {
    RunningServer refusing({kWanted}, 404);
    probes.running_server = refusing.url();
    // The value before the run; it is dereferenced because it is expected to be set already, and
    // it must survive the failed probe unchanged.
    const std::string own = *env_get("PALLORIN_OLLAMA_URL");

    auto prepared = prepare(true);

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Automatic Ollama download is set up for 64-bit Windows.");
    EXPECT_EQ(shell.steps(), (std::vector<Step>{{"engine", -1, "check"}, {"engine", 0, ""}}));
    EXPECT_EQ(env_get("PALLORIN_OLLAMA_URL"), own);
}

// The program is found in runtime/bin. The server gets OLLAMA_HOST on the own port, OLLAMA_MODELS
// on the own store, and PATH with the program's folder before tools.
TEST_F(PreparationTest, StartsTheProgramFoundInTheRuntimeFolderAsItsOwnServer) {
    const auto program = install_fake(data_dir / "ollama" / "runtime" / "bin" / "ollama");
    put_model_file("ggml-small.bin", testing::kModelBytes);

    auto prepared = prepare(true);

    ASSERT_TRUE(prepared) << prepared.error();
    std::vector<Step> want{{"engine", -1, "check"}, {"engine", -1, "start"}, {"notes", 0, kWanted},
                           {"notes", 0, kWanted},   {"notes", 50, kWanted}, {"notes", 100, kWanted},
                           {"notes", 0, kWanted},   {"notes", 100, ""}};
    want.insert(want.end(), kWhisperPresent.begin(), kWhisperPresent.end());
    EXPECT_EQ(shell.steps(), want);

    const auto env = serve_environment();
    EXPECT_EQ(env["OLLAMA_HOST"], own_port.host());
    EXPECT_EQ(env["OLLAMA_MODELS"], (data_dir / "ollama" / "models").string());
    EXPECT_EQ(env["PATH"], program.parent_path().string() + ":" + tools.string());
    // The slot holds the pid of the server process, the first of served_pids.
    EXPECT_EQ(engine_in_slot(), served_pids().first);
    const auto log = log_text();
    EXPECT_NE(log.find(" Reusing Ollama already on this PC: " + program.string() + "\n"), std::string::npos);
    EXPECT_NE(log.find(" Model library: " + (data_dir / "ollama" / "models").string() + "\n"), std::string::npos);
}

// The second call finds the first server answering on the own port and logs so. serve_count stays
// 1 and the slot still holds the first pid.
TEST_F(PreparationTest, ASecondCallFindsTheStartedServerAndStartsNothing) {
    install_fake(data_dir / "ollama" / "runtime" / "ollama");
    write_file(listed_models(), std::string(kWanted) + "\n");
    put_model_file("ggml-small.bin", testing::kModelBytes);
    ASSERT_TRUE(prepare(true));
    const auto first = engine_in_slot();

    testing::RuntimeShell again(exe_dir);
    auto prepared = ensure_local_runtime(again, data_dir, kWanted, "small", true, probes);

    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(serve_count(), 1);
    EXPECT_EQ(engine_in_slot(), first);
    std::vector<Step> want{{"engine", -1, "check"}, {"engine", 100, ""}, {"notes", 100, std::string("have:") + kWanted}};
    want.insert(want.end(), kWhisperPresent.begin(), kWhisperPresent.end());
    EXPECT_EQ(again.steps(), want);
    EXPECT_NE(log_text().find(" Pallorin's engine is already answering on its own port.\n"), std::string::npos);
}

// After the server is killed, its worker lives on in the group. The next prepare starts a second
// server and stops the old group, which ends the first worker.
TEST_F(PreparationTest, AServerThatDiedIsReplacedAndItsGroupStopped) {
    install_fake(data_dir / "ollama" / "runtime" / "ollama");
    write_file(listed_models(), std::string(kWanted) + "\n");
    put_model_file("ggml-small.bin", testing::kModelBytes);
    ASSERT_TRUE(prepare(true));
    const auto [first_server, first_worker] = served_pids();
    // Removed so that the pids read after the second start are the second server's.
    std::filesystem::remove(pids_file());

    // Only the server itself dies; the worker it started lives on in its group.
    ASSERT_EQ(::kill(first_server, SIGKILL), 0);
    // Waits until the own port stops answering, so the next prepare cannot mistake the dead server
    // for a live one.
    ASSERT_TRUE(testing::eventually([] { return !engine_answers(); }));
    auto prepared = prepare(true);

    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(serve_count(), 2);
    const auto [second_server, second_worker] = served_pids();
    EXPECT_EQ(engine_in_slot(), second_server);
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(first_worker); }));
    // The new worker is left running; only the old group was ended.
    EXPECT_FALSE(testing::process_ended(second_worker));
}

// The server is checked at once after stop_local_engine, but the worker only eventually, since it
// ends through its group.
TEST_F(PreparationTest, StopLocalEngineEndsTheStartedServerWithItsWholeGroup) {
    install_fake(data_dir / "ollama" / "runtime" / "ollama");
    write_file(listed_models(), std::string(kWanted) + "\n");
    put_model_file("ggml-small.bin", testing::kModelBytes);
    ASSERT_TRUE(prepare(true));
    const auto [server, worker] = served_pids();
    ASSERT_FALSE(testing::process_ended(worker));

    stop_local_engine();

    EXPECT_FALSE(engine_in_slot());
    EXPECT_TRUE(testing::process_ended(server));
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(worker); }));
}

TEST_F(PreparationTest, AServerThatForkedAndExitedIsStoppedThroughItsGroup) {
    // In ServeForks mode the started process forks the server and exits. The slot's pid therefore
    // differs from the server's pid, and only the process group reaches the server.
    install_fake(data_dir / "ollama" / "runtime" / "ollama", FakeMode::ServeForks);
    write_file(listed_models(), std::string(kWanted) + "\n");
    put_model_file("ggml-small.bin", testing::kModelBytes);
    // Whether the wait sees the forked server answer or the first process end, the server runs on.
    (void)prepare(true);
    const auto [server, worker] = served_pids();
    // Should the group outlive the test, nothing of it stays running.
    struct Leftovers {
        std::vector<pid_t> pids;
        ~Leftovers() {
            for (pid_t pid : pids) {
                if (!testing::process_ended(pid)) ::kill(pid, SIGKILL);
            }
        }
    } leftovers{{server, worker}};
    const auto started = engine_in_slot();
    ASSERT_TRUE(started);
    EXPECT_NE(*started, server);
    {
        // The first process has ended, and its status was collected.
        auto slot = LOCAL_ENGINE.lock_ignoring_broken();
        // wait() succeeds because the first process has already ended. The block scope releases
        // the slot lock before stop_local_engine runs.
        ASSERT_TRUE((*slot)->wait());
    }

    stop_local_engine();

    EXPECT_FALSE(engine_in_slot());
    // Both are reached through the group, since the slot's own process is already gone.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(server); }));
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(worker); }));
}

// ServeExits makes the server end at once. The huge probe count means the test only finishes in
// time if the wait ends on that exit.
TEST_F(PreparationTest, AServerThatExitsAtOnceEndsTheWaitEarly) {
    install_fake(data_dir / "ollama" / "runtime" / "ollama", FakeMode::ServeExits);
    // Without noticing the exit the wait would outlast the test's time limit.
    probes.readiness_probes = 1000000;

    auto prepared = prepare(true);

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "The local engine started but did not answer.");
    EXPECT_EQ(serve_count(), 1);
    // No notes or whisper steps follow a failed start.
    EXPECT_EQ(shell.steps(), (std::vector<Step>{{"engine", -1, "check"}, {"engine", -1, "start"}}));
}

// Three probes 50 ms apart make the wait fail fast. The silent server is left running in the slot
// until stop_local_engine.
TEST_F(PreparationTest, AServerThatNeverAnswersFailsAndStaysUntilExit) {
    install_fake(data_dir / "ollama" / "runtime" / "ollama", FakeMode::ServeSilent);
    probes.readiness_probes = 3;
    probes.readiness_pause = std::chrono::milliseconds(50);

    auto prepared = prepare(true);

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "The local engine started but did not answer.");
    const auto [server, worker] = served_pids();
    EXPECT_EQ(engine_in_slot(), server);
    EXPECT_FALSE(testing::process_ended(server));
    stop_local_engine();
    EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(worker); }));
}

// Starting fails with EACCES and the message wraps os_error_text. The slot stays empty, but the
// models folder was already made before the start.
TEST_F(PreparationTest, AProgramThatCannotStartAnswersTheSystemsText) {
    // It answers `--version` and then takes away its own right to run.
    install_fake(data_dir / "ollama" / "runtime" / "ollama", FakeMode::DisablesItself);

    auto prepared = prepare(true);

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Couldn't start the local engine: " + os_error_text(EACCES));
    EXPECT_EQ(shell.steps(), (std::vector<Step>{{"engine", -1, "check"}, {"engine", -1, "start"}}));
    EXPECT_FALSE(engine_in_slot());
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "ollama" / "models"));
}

// The pull succeeds, yet the tag list stays empty, so the check after the pull fails. The only
// pull step comes from the success line, and there is no notes 100 step.
TEST_F(PreparationTest, NotesModelThatNeverAppearsFailsAfterThePull) {
    // The running server takes the pull but never lists the model.
    LoopbackServer running;
    running.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"models":[]})", "application/json");
    });
    running.server.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"status\":\"success\"}\n", "application/x-ndjson");
    });
    running.start();
    probes.running_server = running.url("");

    auto prepared = prepare(true);

    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), std::string("The notes model ") + kWanted + " did not appear after the download.");
    EXPECT_EQ(shell.steps(), (std::vector<Step>{{"engine", -1, "check"}, {"engine", 100, ""}, {"notes", 0, kWanted},
                                                {"notes", 0, kWanted}}));
}

// With the default 60 probes 500 ms apart, a started server gets up to 30 s to answer. The pull
// limit of 21600 s is 6 hours.
TEST(RuntimeConstants, BuiltInProbesAndTimeOuts) {
    const RuntimeProbes built_in;
    EXPECT_EQ(built_in.running_server, "http://127.0.0.1:11434");
    EXPECT_EQ(built_in.readiness_probes, 60);
    EXPECT_EQ(built_in.readiness_pause, std::chrono::milliseconds(500));
    struct Case {
        const char* use;
        std::uint64_t seconds;
        std::uint64_t want;
    };
    for (const auto& c : {Case{"a server already running", kRunningServerProbeSeconds, 2},
                          Case{"the program's own address", kOwnEngineProbeSeconds, 3},
                          Case{"the engine status", kStatusTimeoutSeconds, 2},
                          Case{"the model list", kModelListTimeoutSeconds, 4},
                          Case{"a generation", kGenerateTimeoutSeconds, 1200},
                          Case{"a model pull", kPullTimeoutSeconds, 21600}}) {
        EXPECT_EQ(c.seconds, c.want) << c.use;
    }
}

}  // namespace
}  // namespace pallorin

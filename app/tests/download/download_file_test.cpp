// download_file against a loopback server: progress events, the final file, and what a failure
// leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/testing/small_disk.hpp"
#include "download/download.hpp"
#include "platform/http_client.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

// 30 × 1024 × 1024 is 31,457,280 bytes, and 262,144 / 31,457,280 ≈ 0.83 %, so the first whole
// percent after the opening event is 1. With percents 0 through 100 sent once each, that allows up
// to 101 bootstrap events.
constexpr std::size_t kBigBody = 30 * 1024 * 1024;  // the first 256 KiB piece is under 1 %

// Serves `body` announcing its length, produced in pieces so nothing large is copied at once.
void serve_with_length(httplib::Server& server, const std::string& path, std::shared_ptr<std::string> body) {
    // The handler and its provider each hold a copy of the shared pointer, so the body outlives
    // the test's own variable for as long as a response is still being streamed.
    server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
        // Giving body->size() makes httplib announce a Content-Length. httplib then calls the
        // provider again with a larger offset until that many bytes are written. At 64 KiB per
        // write, the 30 MiB body takes 480 calls.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Each write is capped at 64 KiB even when httplib asks for
                                     // more, so the client receives the body in many pieces rather
                                     // than one.
                                     sink.write(body->data() + offset, std::min<std::size_t>(length, 65536));
                                     return true;
                                 });
    });
}

// Serves `body` with chunked transfer encoding, so no length is announced and the download must
// fall back to reporting megabytes.
void serve_chunked(httplib::Server& server, const std::string& path, std::shared_ptr<std::string> body) {
    server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                // Once the offset reaches the end, done() writes the closing zero-size chunk.
                // Without it the client would wait for more chunks.
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // The chunks are 50,000 bytes each, with a shorter last one. For 3 MiB + 17 bytes
                // (3,145,745) that gives 62 full chunks and a last chunk of 45,745 bytes.
                sink.write(body->data() + offset, std::min<std::size_t>(body->size() - offset, 50000));
                return true;
            });
    });
}

// http_global_init runs before each test's download. Every test gets its own loopback server,
// temporary folder and recording shell, so events and files never carry over between tests.
class DownloadFileTest : public ::testing::Test {
protected:
    void SetUp() override { http_global_init(); }
    LoopbackServer http;
    TempDir dir;
    RecordingShell shell;
};

// The target sits in folders that do not exist yet, so a success also shows that download_file
// creates them.
TEST_F(DownloadFileTest, KnownLengthSendsEachWholePercentOnceAndStoresTheBody) {
    auto body = std::make_shared<std::string>(patterned_body(kBigBody));
    serve_with_length(http.server, "/model.bin", body);
    http.start();
    auto target = dir.path() / "deep" / "er" / "ggml-small.bin";

    auto done = download_file(shell, "whisper", http.url("/model.bin"), target, "ggml-small.bin");

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(read_file(target) == *body);
    // The temporary file takes the target's name with its last extension replaced by "partial".
    // After a success it must be gone.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "deep" / "er" / "ggml-small.partial"));

    auto events = shell.named("bootstrap");
    ASSERT_GE(events.size(), 2u);
    // 101 is one event for each whole percent from 0 to 100. Any more would mean some percent was
    // sent twice.
    EXPECT_LE(events.size(), 101u);
    EXPECT_EQ(events.front().text, R"({"phase":"whisper","percent":0,"detail":"ggml-small.bin"})");
    EXPECT_EQ(events.back().payload["percent"], 100);
    // Strictly increasing percents show that no percent repeats and none goes backwards.
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_GT(events[i].payload["percent"].get<int>(), events[i - 1].payload["percent"].get<int>());
    }
    // The "whisper" phase must produce no mirror events at all.
    EXPECT_TRUE(shell.named("model-download").empty()) << "only the speaker phase reports model-download";
}

// In the "speakers" phase each bootstrap event must have a model-download twin at the same index.
// The twin carries the phase as name, the same percent as pct, and done false.
TEST_F(DownloadFileTest, SpeakerPhaseMirrorsEveryEventAsModelDownload) {
    auto body = std::make_shared<std::string>(patterned_body(kBigBody));
    serve_with_length(http.server, "/embedding.onnx", body);
    http.start();

    auto done =
        download_file(shell, "speakers", http.url("/embedding.onnx"), dir.path() / "embedding.onnx", "embedding.onnx");

    ASSERT_TRUE(done.has_value()) << done.error();
    auto boots = shell.named("bootstrap");
    auto models = shell.named("model-download");
    ASSERT_EQ(boots.size(), models.size());
    for (std::size_t i = 0; i < boots.size(); ++i) {
        EXPECT_EQ(models[i].payload["name"], "speakers");
        EXPECT_EQ(models[i].payload["pct"], boots[i].payload["percent"]);
        EXPECT_EQ(models[i].payload["done"], false);
    }
}

// 3 MiB + 17 bytes served chunked: because no length is known, only the first piece produces an
// event, with percent -1.
TEST_F(DownloadFileTest, UnknownLengthSendsOneEventWithTheFirstPiecesMegabytes) {
    auto body = std::make_shared<std::string>(patterned_body(3 * 1024 * 1024 + 17));
    serve_chunked(http.server, "/archive.tar.bz2", body);
    http.start();
    auto target = dir.path() / "sherpa.tar.bz2";

    auto done = download_file(shell, "speakers", http.url("/archive.tar.bz2"), target, "sherpa.tar.bz2");

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(read_file(target) == *body);
    auto boots = shell.named("bootstrap");
    ASSERT_EQ(boots.size(), 1u);
    // The detail carries whole megabytes of the first piece only. The expected 0 means that piece
    // is under one MiB, and later pieces add no events.
    EXPECT_EQ(boots[0].text, "{\"phase\":\"speakers\",\"percent\":-1,\"detail\":\"sherpa.tar.bz2 \xC2\xB7 0 MB\"}");
    auto models = shell.named("model-download");
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].text, R"({"name":"speakers","pct":0,"done":false})");
}

// The handler runs on the server's thread, so it stores the User-Agent under seen_mutex. The test
// reads it under the same lock.
TEST_F(DownloadFileTest, EmptyBodySendsNothingAndStoresAnEmptyFile) {
    std::mutex seen_mutex;
    std::string user_agent;
    http.server.Get("/empty", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(seen_mutex);
        user_agent = req.get_header_value("User-Agent");
        res.set_content("", "application/octet-stream");
    });
    http.start();
    auto target = dir.path() / "empty.bin";
    // The older contents must be replaced by an empty file, which shows that a zero-byte body
    // still replaces the target.
    write_file(target, "older contents");

    auto done = download_file(shell, "whisper", http.url("/empty"), target, "empty.bin");

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    // With nothing received, no progress event is sent, not even percent 0.
    EXPECT_TRUE(shell.named("bootstrap").empty());
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(user_agent, "Pallorin");
}

// A chunked body announces no length, even beside a Content-Length header it overrides.
TEST_F(DownloadFileTest, ChunkedBodyIsReportedAsOfUnknownLength) {
    // 70000 bytes is 0x11170 in hex, which is the chunk-size line the raw answer needs. The
    // trailing "0" chunk ends the body, and Connection: close keeps the client from waiting for
    // more.
    const std::string body(70000, 'z');
    std::ostringstream chunk_size;
    chunk_size << std::hex << body.size();
    testing::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n" +
                           chunk_size.str() + "\r\n" + body + "\r\n0\r\n\r\n");
    auto target = dir.path() / "zero.bin";

    auto done = download_file(shell, "whisper", raw.url("/zero.bin"), target, "zero.bin");

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(read_file(target) == body);
    auto boots = shell.named("bootstrap");
    ASSERT_EQ(boots.size(), 1u);
    // Despite "Content-Length: 0", the download is treated as having unknown length: percent -1
    // and 0 MB for the first piece.
    EXPECT_EQ(boots[0].text, "{\"phase\":\"whisper\",\"percent\":-1,\"detail\":\"zero.bin \xC2\xB7 0 MB\"}");
}

// The two rules no server can show through libcurl, which stops at the announced length: a
// length of 0 is no length (else a division by zero), and a body longer than announced stays
// at 100 (the speaker tools' percentage must never pass it).
TEST(DownloadProgress, ALengthOfZeroIsNoLengthAndALongerBodyStaysAtOneHundred) {
    // Each case gives a name for the trace, the length passed to set_length, the piece sizes
    // passed to add in order, and the exact bootstrap texts and speaker pcts expected.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> length;
        std::vector<std::uint64_t> pieces;
        std::vector<std::string> bootstraps;
        std::vector<std::uint32_t> speaker_pcts;
    };
    // "zero": a length of 0 acts like none, so only the 70,000-byte piece reports (0 MB). "none":
    // 3,000,000 / 1,048,576 ≈ 2.86, which floors to 2 MB. "longer": 150,000 of 300,000 is 50 %,
    // 300,000 is 100 %, and the 400,000 and 500,000 totals add nothing.
    const Case cases[] = {
        {"zero", 0, {70000, 2'000'000}, {R"({"phase":"speakers","percent":-1,"detail":"f · 0 MB"})"}, {0}},
        {"none", std::nullopt, {3'000'000}, {R"({"phase":"speakers","percent":-1,"detail":"f · 2 MB"})"}, {0}},
        {"longer",
         300000,
         {150000, 150000, 100000, 100000},
         {R"({"phase":"speakers","percent":50,"detail":"f"})", R"({"phase":"speakers","percent":100,"detail":"f"})"},
         {50, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingShell shell;
        // DownloadProgress is driven directly with no network, so lengths libcurl would never
        // deliver can be fed to it. set_length comes before the first add, as in a real download.
        DownloadProgress progress(shell, "speakers", "f");
        progress.set_length(c.length);
        for (auto piece : c.pieces) progress.add(piece);
        std::vector<std::string> bootstraps;
        for (const auto& event : shell.named("bootstrap")) bootstraps.push_back(event.text);
        EXPECT_EQ(bootstraps, c.bootstraps);
        std::vector<std::uint32_t> pcts;
        for (const auto& event : shell.named("model-download")) pcts.push_back(event.payload["pct"].get<std::uint32_t>());
        EXPECT_EQ(pcts, c.speaker_pcts);
    }
}

// Four handlers chain /hop1 → /hop2 → /hop3 → /hop4 → /final, so the client must follow four 302
// answers.
TEST_F(DownloadFileTest, FollowsARedirectChain) {
    auto body = std::make_shared<std::string>(patterned_body(400000));
    for (int hop = 1; hop <= 4; ++hop) {
        std::string next = hop == 4 ? "/final" : "/hop" + std::to_string(hop + 1);
        http.server.Get("/hop" + std::to_string(hop), [next](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", next);
            res.set_content("moved", "text/plain");  // a redirect's own body must not reach the file
        });
    }
    serve_with_length(http.server, "/final", body);
    http.start();
    auto target = dir.path() / "model.onnx";

    auto done = download_file(shell, "whisper", http.url("/hop1"), target, "model.onnx");

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(read_file(target) == *body);
    // The last event reaching 100 shows that progress measured the final body's length, not a
    // redirect's.
    EXPECT_EQ(shell.named("bootstrap").back().payload["percent"], 100);
}

TEST_F(DownloadFileTest, EndlessRedirectsFailWithoutAFile) {
    // /loop redirects to itself, so the client keeps following until its redirect limit fails the
    // request.
    http.server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    http.start();
    auto target = dir.path() / "model.onnx";

    auto done = download_file(shell, "whisper", http.url("/loop"), target, "model.onnx");

    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("Download failed: ")) << done.error();
    // The "Download failed: " prefix marks a failed request, and no temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "model.partial"));
}

// 599 has no standard reason phrase, so the message is expected to show "<unknown status code>" in
// its place.
TEST_F(DownloadFileTest, RefusalNamesStatusAndAddressAndWritesNothing) {
    struct Case {
        int status;
        const char* shown;
    };
    for (Case c :
         {Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"}, Case{599, "599 <unknown status code>"}}) {
        http.server.Get("/s" + std::to_string(c.status), [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content("not here", "text/plain");
        });
    }
    http.start();
    auto target = dir.path() / "ggml-base.bin";
    // A refused download must leave the earlier target untouched, create no temporary file and
    // send no progress events.
    write_file(target, "a complete earlier model");

    for (Case c :
         {Case{404, "404 Not Found"}, Case{503, "503 Service Unavailable"}, Case{599, "599 <unknown status code>"}}) {
        std::string url = http.url("/s" + std::to_string(c.status));
        auto done = download_file(shell, "whisper", url, target, "ggml-base.bin");
        ASSERT_FALSE(done.has_value());
        // The message names both the status with its reason and the exact address that refused.
        EXPECT_EQ(done.error(), std::string("Download was refused (") + c.shown + ") for " + url);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ggml-base.partial"));
    EXPECT_EQ(read_file(target), "a complete earlier model");
    EXPECT_TRUE(shell.named("bootstrap").empty());
}

TEST_F(DownloadFileTest, BodyCutShortLeavesThePartialFileAndTheOldTarget) {
    constexpr std::size_t kAnnounced = 1'000'000;
    constexpr std::size_t kSent = 300'000;
    auto body = std::make_shared<std::string>(patterned_body(kAnnounced));
    // The provider announces 1,000,000 bytes but sends only the first 300,000 in one write. The
    // next call, at offset 300,000, returns false, and httplib drops the connection.
    http.server.Get("/cut", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(kAnnounced, "application/octet-stream",
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= kSent) return false;  // drops the connection
                                     sink.write(body->data() + offset, kSent - offset);
                                     return true;
                                 });
    });
    http.start();
    auto target = dir.path() / "segmentation.tar.bz2";
    write_file(target, "a complete earlier archive");

    auto done = download_file(shell, "speakers", http.url("/cut"), target, "segmentation.tar.bz2");

    ASSERT_FALSE(done.has_value());
    // The request itself was answered, so the error must not be the request-level "Download
    // failed" text.
    EXPECT_FALSE(done.error().starts_with("Download failed")) << "the body failed, not the request: " << done.error();
    EXPECT_FALSE(done.error().empty());
    // "segmentation.tar.bz2" loses only its last extension, so the temporary file is
    // "segmentation.tar.partial". It keeps exactly the 300,000 bytes that arrived.
    auto partial = dir.path() / "segmentation.tar.partial";
    ASSERT_TRUE(std::filesystem::exists(partial));
    EXPECT_TRUE(read_file(partial) == body->substr(0, kSent));
    EXPECT_EQ(read_file(target), "a complete earlier archive");
    // 300,000 of 1,000,000 is 30 %, so events were sent before the cut.
    EXPECT_FALSE(shell.named("bootstrap").empty()) << "the pieces that arrived were reported";
}

// The disk fills during the download: it fails with the system's text and the target keeps its
// old contents.
TEST_F(DownloadFileTest, AFullDiskFailsAndLeavesTheOldTarget) {
    // A 256 KiB filesystem cannot hold the 1 MiB body, so the write fails partway. Without the
    // right to mount one, the test is skipped.
    auto disk = test_support::SmallDisk::mount(256 * 1024);
    if (!disk) GTEST_SKIP() << "no right to mount a small disk here";
    auto body = std::make_shared<std::string>(1024 * 1024, 'd');
    serve_with_length(http.server, "/big.bin", body);
    http.start();
    const auto target = *disk / "model.bin";
    write_file(target, "the model that worked");

    auto done = download_file(shell, "whisper", http.url("/big.bin"), target, "big.bin");

    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target), "the model that worked");
}

TEST_F(DownloadFileTest, NoServerFailsAsARequestThatWasNotAnswered) {
    // The port is bound but never listened on, so the connection is refused at once rather than
    // timing out.
    testing::ClosedPort closed;
    std::string url = closed.url("/model.bin");

    auto done = download_file(shell, "whisper", url, dir.path() / "model.bin", "model.bin");

    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("Download failed: ")) << done.error();
    EXPECT_GT(done.error().size(), std::string("Download failed: ").size());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "model.partial"));
}

TEST_F(DownloadFileTest, ABadAddressFailsAsARequestThatWasNotAnswered) {
    // Text that is not an address, an ftp scheme and an empty string must all fail as requests,
    // never as file errors.
    for (const char* url : {"not a url", "ftp://127.0.0.1/model.bin", ""}) {
        auto done = download_file(shell, "whisper", url, dir.path() / "model.bin", "model.bin");
        ASSERT_FALSE(done.has_value()) << url;
        EXPECT_TRUE(done.error().starts_with("Download failed: ")) << done.error();
    }
}

TEST_F(DownloadFileTest, TargetFolderThatCannotBeMadeAnswersTheSystemText) {
    // A plain file stands where the target's folder must be created, so making the folder fails.
    // The error then carries the system's "(os error N)" text.
    write_file(dir.path() / "blocker", "a file where a folder should go");
    auto done =
        download_file(shell, "whisper", "http://127.0.0.1:9/x", dir.path() / "blocker" / "model.bin", "model.bin");
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().find("(os error "), std::string::npos) << done.error();
}

// The same target twice, and a target whose temporary name ("shared.partial") is the other's.
TEST_F(DownloadFileTest, DownloadsSharingAFileDoNotOverlap) {
    // running counts handlers inside the slow section, and most keeps the largest count ever seen.
    // most is 1 only if no two downloads were served at once.
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto body = std::make_shared<std::string>(patterned_body(200000));
    // A four-thread pool lets the server answer all three requests together, so any overlap would
    // show in `most`.
    http.server.new_task_queue = [] { return new httplib::ThreadPool(4); };
    http.server.Get("/slow", [&, body](const httplib::Request&, httplib::Response& res) {
        int now = ++running;
        int seen = most.load();
        // On failure compare_exchange_weak reloads `seen`. The loop ends once the stored maximum
        // is at least `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The 300 ms pause widens the window in which overlapping downloads would be counted
        // together.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --running;
        res.set_content(*body, "application/octet-stream");
    });
    http.start();
    // Two downloads target "shared.bin", and "shared.onnx" also maps to "shared.partial". All
    // three therefore contend for one temporary file.
    const std::vector<std::filesystem::path> targets = {dir.path() / "shared.bin", dir.path() / "shared.bin",
                                                        dir.path() / "shared.onnx"};

    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (const auto& target : targets) {
        threads.emplace_back([&, target] {
            // Each thread counts only its own success. The test then expects all three to succeed
            // and each target to hold the whole body.
            if (download_file(shell, "speakers", http.url("/slow"), target, "shared")) ++succeeded;
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(succeeded.load(), 3);
    EXPECT_EQ(most.load(), 1);
    for (const auto& target : targets) EXPECT_TRUE(read_file(target) == *body) << target;
}

// partial_path swaps only the last extension: ".tar.bz2" becomes ".tar.partial". A name with no
// extension gets ".partial" appended, and relative paths stay relative.
TEST(PartialPath, ReplacesTheLastExtensionOnly) {
    struct Case {
        const char* target;
        const char* want;
    };
    for (Case c :
         {Case{"/m/ggml-small.bin", "/m/ggml-small.partial"},
          Case{"/m/sherpa-diarize.tar.bz2", "/m/sherpa-diarize.tar.partial"}, Case{"/m/model.onnx", "/m/model.partial"},
          Case{"/m/sherpa-onnx-offline-speaker-diarization", "/m/sherpa-onnx-offline-speaker-diarization.partial"},
          Case{"relative", "relative.partial"}}) {
        EXPECT_EQ(partial_path(c.target).string(), c.want);
    }
}

}  // namespace
}  // namespace pallorin

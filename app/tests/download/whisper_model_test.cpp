// The Settings download of a Whisper model: the hub address, one event per piece, the final event.

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "download/whisper_model.hpp"
#include "platform/env.hpp"
#include "app/tests/support/scoped_env.hpp"
#include "test_support.hpp"

namespace pallorin {
namespace {

// Overrides the scheme, host and owner of the model hub address.
constexpr const char* kHubEnv = "PALLORIN_MODEL_HUB_URL";

// The fixture calls http_global_init before each test. It also holds kHubEnv in a
// testing::ScopedEnv, because these tests set the variable.
class WhisperModelTest : public ::testing::Test {
protected:
    void SetUp() override { http_global_init(); }
    // Points the hub at the loopback server with the same "/ggerganov" owner segment as the
    // default address, so handlers register the default path layout.
    void use_hub() { env_set(kHubEnv, http.url("/ggerganov")); }
    testing::ScopedEnv env_kept{kHubEnv};
    LoopbackServer http;
    TempDir data;
    RecordingShell shell;
};

TEST(WhisperModelUrl, HubVariableReplacesSchemeHostAndOwner) {
    testing::ScopedEnv kept{kHubEnv};
    env_unset(kHubEnv);
    EXPECT_EQ(whisper_model_url("ggml-small.bin"),
              "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin");
    env_set(kHubEnv, "http://127.0.0.1:8080/owner");
    EXPECT_EQ(whisper_model_url("ggml-base.bin"), "http://127.0.0.1:8080/owner/whisper.cpp/resolve/main/ggml-base.bin");
    env_unset(kHubEnv);
}

TEST_F(WhisperModelTest, OnlySmallAndBaseAreAccepted) {
    // The names are matched exactly: case, a trailing space and path parts are all refused. The
    // check runs before any file work, so no models directory is created.
    for (const char* name : {"Small", "large", "", "base ", "../small"}) {
        auto done = download_whisper_model(shell, data.path(), name);
        ASSERT_FALSE(done.has_value()) << name;
        EXPECT_EQ(done.error(), "Choose the small or base Whisper model.");
    }
    EXPECT_FALSE(std::filesystem::exists(data.path() / "models"));
}

TEST_F(WhisperModelTest, SendsOneEventPerPieceThenTheFinalOne) {
    // 1,000,003 bytes is not a multiple of 65,536, so the last piece is a partial one.
    constexpr std::size_t kSize = 1'000'003;
    auto body = std::make_shared<std::string>(patterned_body(kSize));
    http.server.Get(
        "/ggerganov/whisper.cpp/resolve/main/ggml-base.bin", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // Each provider call writes at most 100,000 bytes, so the
                                         // body arrives over many writes, each starting at the
                                         // offset already sent.
                                         sink.write(body->data() + offset, std::min<std::size_t>(length, 100000));
                                         return true;
                                     });
        });
    http.start();
    use_hub();

    auto done = download_whisper_model(shell, data.path(), "base");

    ASSERT_TRUE(done.has_value()) << done.error();
    auto target = data.path() / "models" / "ggml-base.bin";
    EXPECT_TRUE(read_file(target) == *body);
    // After a success the .part file no longer exists; only the final .bin is left.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "models" / "ggml-base.part"));

    auto events = shell.named("model-download");
    // Pieces are at most 64 KiB, so a megabyte takes at least 16 of them.
    ASSERT_GE(events.size(), kSize / 65536 + 2);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].payload["name"], "base");
        EXPECT_EQ(events[i].payload["done"], false);
        // Progress never goes over 100 and never goes down from one event to the next.
        EXPECT_LE(events[i].payload["pct"].get<int>(), 100);
        if (i > 0) {
            EXPECT_GE(events[i].payload["pct"].get<int>(), events[i - 1].payload["pct"].get<int>());
        }
    }
    // The final event is compared as text, so its key order (name, pct, done) and its compact form
    // are fixed.
    EXPECT_EQ(events.back().text, R"({"name":"base","pct":100,"done":true})");
    EXPECT_TRUE(shell.named("bootstrap").empty());
}

// A chunked answer has no Content-Length, so every event before the final one reports pct 0.
TEST_F(WhisperModelTest, UnknownLengthReportsZeroUntilTheEnd) {
    http.server.Get("/ggerganov/whisper.cpp/resolve/main/ggml-small.bin", [](const httplib::Request&,
                                                                             httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // Six writes of 50,000 bytes bring the offset to 300,000, and the stream then ends.
            if (offset >= 300000) {
                sink.done();
                return true;
            }
            std::string piece(50000, 'w');
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    http.start();
    use_hub();

    ASSERT_TRUE(download_whisper_model(shell, data.path(), "small").has_value());
    auto events = shell.named("model-download");
    ASSERT_GE(events.size(), 2u);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].payload["pct"], 0);
    EXPECT_EQ(events.back().text, R"({"name":"small","pct":100,"done":true})");
    EXPECT_EQ(std::filesystem::file_size(data.path() / "models" / "ggml-small.bin"), 300000u);
}

TEST_F(WhisperModelTest, RefusalAndNoServerHaveTheirOwnTexts) {
    http.server.Get("/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    http.start();
    use_hub();
    // The comma expression creates the models directory first and then yields the file path passed
    // to write_file.
    write_file((std::filesystem::create_directories(data.path() / "models"), data.path() / "models" / "ggml-small.bin"),
               "earlier model");

    auto refused = download_whisper_model(shell, data.path(), "small");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The Whisper model download was refused.");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "models" / "ggml-small.part"));
    // A refused download leaves the model already stored untouched and leaves no .part file.
    EXPECT_EQ(read_file(data.path() / "models" / "ggml-small.bin"), "earlier model");

    testing::ClosedPort closed;
    env_set(kHubEnv, closed.url("/ggerganov"));
    auto unanswered = download_whisper_model(shell, data.path(), "small");
    ASSERT_FALSE(unanswered.has_value());
    EXPECT_EQ(unanswered.error(), "Couldn't download the Whisper model.");
    // The shell is shared by both calls, so this checks that neither the 404 nor the closed port
    // produced any event.
    EXPECT_TRUE(shell.named("model-download").empty());
}

TEST_F(WhisperModelTest, BodyCutShortKeepsThePartFile) {
    http.server.Get("/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
                    [](const httplib::Request&, httplib::Response& res) {
                        // The answer promises 500,000 bytes, but the provider fails once the first
                        // 100,000 are written, so the connection ends early.
                        res.set_content_provider(500000, "application/octet-stream",
                                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                     if (offset > 0) return false;
                                                     std::string piece(100000, 'p');
                                                     sink.write(piece.data(), piece.size());
                                                     return true;
                                                 });
                    });
    http.start();
    use_hub();

    auto done = download_whisper_model(shell, data.path(), "small");

    ASSERT_FALSE(done.has_value());
    // A cut body has its own error text, not the one for a server that could not be reached.
    EXPECT_NE(done.error(), "Couldn't download the Whisper model.");
    // The partial download stays as a .part file of exactly the bytes received, and nothing is
    // moved to .bin.
    EXPECT_EQ(std::filesystem::file_size(data.path() / "models" / "ggml-small.part"), 100000u);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "models" / "ggml-small.bin"));
    auto events = shell.named("model-download");
    ASSERT_FALSE(events.empty());
    // The events sent before the cut never include a done event.
    EXPECT_EQ(events.back().payload["done"], false);
}

}  // namespace
}  // namespace pallorin

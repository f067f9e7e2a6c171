// ensure_speaker_tools against a loopback server that plays the release listing and the release
// downloads, with archives packed by the real tar at test time.

#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/tests/core/test_support.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "speaker_fixture.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

using speaker_test::pack;
using speaker_test::read_file;
using speaker_test::ScopedEnv;
using speaker_test::sha256_hex;
using speaker_test::write_file;
using speaker_test::write_script;
using speaker_test::write_wav;

// Exercises ensure_speaker_tools end to end against a LoopbackServer serving a release listing,
// both model downloads and the program archive, packed by the real tar. start() must follow any
// change to listing or the archives, because it registers the handlers and points the download and
// release variables at the server. Each request is noted under a mutex so its path and headers can
// be checked afterwards. model-download events carry the install's marks (5, 35, 60, 100). The
// tests check the install folder, the models and the unpacked tree for what each archive should
// and should not leave.
const std::string kListedAsset = "sherpa-onnx-v1.13.8-linux-x64-shared-no-tts.tar.bz2";
// The build fetched by its fixed path when the listing offers no accepted asset name.
const std::string kPinnedAsset = "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2";
const std::string kReleaseDownloads = "/k2-fsa/sherpa-onnx/releases/download/";
const std::string kSegmentationPath =
    kReleaseDownloads + "speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const std::string kEmbeddingPath =
    kReleaseDownloads + "speaker-recongition-models/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx";
const std::string kPinnedPath = kReleaseDownloads + "v2.0.1/" + kPinnedAsset;
// The client requests this with ?per_page=4 appended, as FullInstall's expected targets show.
const std::string kListingPath = "/repos/k2-fsa/sherpa-onnx/releases";
// The listing's asset address points here, outside the release download paths.
const std::string kAssetPath = "/assets/program.tar.bz2";
// What the archived stub prints. run_diarization turns it into labels "1" and "2" with times in
// milliseconds.
const std::string kProgramTurns = "0.318 -- 6.865 speaker_00\n6.900 -- 9.000 speaker_01\n";
// The error expected when tar fails, is missing, or rejects an archive.
constexpr const char* kNoExtractor = "This PC has no zip extractor.";

// One served request: its target (path with any query) and two of its headers.
struct SeenRequest {
    std::string target;
    std::string user_agent;
    std::string accept;
};

// pct and done of one model-download event; equality compares both fields.
struct Progress {
    std::uint32_t pct;
    bool done;
    bool operator==(const Progress&) const = default;
};

// Each event must name the speakers install. The events keep the order the shell recorded.
std::vector<Progress> model_downloads(const RecordingShell& shell) {
    std::vector<Progress> out;
    for (const auto& e : shell.named("model-download")) {
        EXPECT_EQ(e.payload["name"], "speakers");
        out.push_back({e.payload["pct"].get<std::uint32_t>(), e.payload["done"].get<bool>()});
    }
    return out;
}

// The marks that follow each finished download (each download ends at 100, not done).
std::vector<std::uint32_t> marks_after_downloads(const std::vector<Progress>& pcts) {
    std::vector<std::uint32_t> marks;
    // The i + 1 bound skips the last event, which has no follower. For example, 100 (not done),
    // 35, ..., 100 (not done), 60 gives the marks 35 and 60.
    for (std::size_t i = 0; i + 1 < pcts.size(); ++i) {
        if (pcts[i] == Progress{100, false}) marks.push_back(pcts[i + 1].pct);
    }
    return marks;
}

bool is_executable(const std::filesystem::path& path) {
    // Only the owner's execute bit is checked.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

class SpeakerToolsTest : public ::testing::Test {
public:
    void SetUp() override {
        http_global_init();
        data_dir = dir.path() / "data";
        outside = dir.path() / "outside";
        std::filesystem::create_directories(outside);
        // A file outside the archive's tree. Escaping links in some tests point at it, and it must
        // never reach the install folder.
        write_file(outside / "secret", "not for copying");

        program_archive = make_program_archive("release", [](const std::filesystem::path&) {});
        // Both models exceed 400000 bytes and differ in content, so the file kept shows whether
        // the int8 model was preferred.
        segmentation_archive = make_segmentation_archive({{"model.onnx", std::string(500000, 'o')},
                                                          {"model.int8.onnx", std::string(400001, 'i')}});
        // One byte over 8000000. SpeakerKeptModelTest shows that an existing embedding model of
        // this size is kept.
        embedding = std::string(8000001, 'e');
        listing = listing_with(kListedAsset, http_url(kAssetPath));
        // The freshly packed archive's own digest is accepted, so the listed build passes the
        // check.
        env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(program_archive));
    }

    // The URL the server will have once started: the port is known only then, so addresses in
    // the listing are written with a placeholder.
    static std::string http_url(const std::string& path) { return "@HOST@" + path; }

    // Two releases: v1.13.9 has no assets, and v1.13.8 lists a macOS asset before the named one.
    // The choice must skip both the empty release and the wrong platform.
    static std::string listing_with(const std::string& name, const std::string& url) {
        nlohmann::json releases = nlohmann::json::array();
        releases.push_back({{"tag_name", "v1.13.9"}, {"assets", nlohmann::json::array()}});
        releases.push_back({{"tag_name", "v1.13.8"},
                            {"assets",
                             {{{"name", "sherpa-onnx-v1.13.8-osx-arm64-shared-no-tts.tar.bz2"},
                               {"browser_download_url", http_url("/assets/wrong-platform.tar.bz2")}},
                              {{"name", name}, {"browser_download_url", url}}}}});
        return releases.dump();
    }

    // A release archive: <top>/bin with the stub program and a note, <top>/lib with two
    // libraries and a link between them; `change` adjusts the staged tree before packing.
    std::filesystem::path make_program_archive(const std::string& name,
                                               const std::function<void(const std::filesystem::path&)>& change) {
        // Each name gets its own stage folder, so rebuilt archives do not mix with the default
        // one.
        const auto stage = dir.path() / ("stage-" + name);
        const auto top = stage / "sherpa-onnx-v1.13.8-linux-x64-shared-no-tts";
        write_script(top / "bin" / kSpeakerProgramName, "cat <<'OUT'\n" + kProgramTurns + "OUT\n");
        write_file(top / "bin" / "README.txt", "notes");
        std::filesystem::create_directories(top / "lib");
        write_file(top / "lib" / "libsherpa-onnx-c-api.so", "c api");
        write_file(top / "lib" / "libonnxruntime.so.1.17.1", "runtime");
        // A relative link inside lib; the install must turn it into a copy of its target.
        std::filesystem::create_symlink("libonnxruntime.so.1.17.1", top / "lib" / "libonnxruntime.so");
        // Runs before packing, so the caller's changes land in the archive.
        change(top);
        const auto archive = dir.path() / (name + ".tar.bz2");
        pack(archive, stage, {top.filename().string()});
        return archive;
    }

    std::filesystem::path make_segmentation_archive(const std::vector<std::pair<std::string, std::string>>& files) {
        const auto stage = dir.path() / "stage-segmentation";
        // The stage is shared by every call, so it is cleared to keep an earlier call's files out
        // of the archive.
        std::filesystem::remove_all(stage);
        const auto top = stage / "sherpa-onnx-pyannote-segmentation-3-0";
        std::filesystem::create_directories(top);
        write_file(top / "README.md", "segmentation");
        for (const auto& [name, bytes] : files) {
            std::filesystem::create_directories((top / name).parent_path());
            write_file(top / name, bytes);
        }
        const auto archive = dir.path() / "segmentation.tar.bz2";
        pack(archive, stage, {top.filename().string()});
        return archive;
    }

    void serve_file(const std::string& path, std::function<std::string()> bytes) {
        // The bytes are produced per request, so the current archive path or content is served at
        // that time.
        http.server.Get(path, [this, bytes](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content(bytes(), "application/octet-stream");
        });
    }

    void start(int listing_status = 200) {
        http.server.Get(kListingPath, [this, listing_status](const httplib::Request& req, httplib::Response& res) {
            note(req);
            std::string body = listing;
            // The server's base URL exists only once it listens, so each placeholder is replaced
            // at request time. 6 is the placeholder's length.
            for (std::size_t at; (at = body.find("@HOST@")) != std::string::npos;) {
                body.replace(at, 6, http.url(""));
            }
            // A test can answer the listing with an error status while still sending the body.
            res.status = listing_status;
            res.set_content(body, "application/json");
        });
        serve_file(kSegmentationPath, [this] { return read_file(segmentation_archive); });
        serve_file(kEmbeddingPath, [this] { return embedding; });
        serve_file(kAssetPath, [this] { return read_file(program_archive); });
        serve_file(kPinnedPath, [this] { return read_file(program_archive); });
        http.start();
        // Set only after http.start(), since the port is known only then.
        env.set("PALLORIN_SPEAKER_DOWNLOADS_URL", http.url(""));
        env.set("PALLORIN_SPEAKER_RELEASES_URL", http.url("/"));
    }

    void note(const httplib::Request& req) {
        std::lock_guard lock(requests_mutex);
        requests.push_back({req.target, req.get_header_value("User-Agent"), req.get_header_value("Accept")});
    }

    std::vector<std::string> targets() {
        std::lock_guard lock(requests_mutex);
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.target);
        return out;
    }

    std::size_t count(const std::string& target) { return std::ranges::count(targets(), target); }

    std::filesystem::path install() const { return speaker_install_folder(data_dir); }

    ScopedEnv env;
    TempDir dir;
    LoopbackServer http;
    RecordingShell shell;
    std::filesystem::path data_dir;
    std::filesystem::path outside;
    std::filesystem::path program_archive;
    std::filesystem::path segmentation_archive;
    std::string embedding;
    std::string listing;
    // Handlers run on the server's threads while the test reads requests, so both sides lock this.
    std::mutex requests_mutex;
    std::vector<SeenRequest> requests;
};

TEST_F(SpeakerToolsTest, FullInstallFetchesEveryPieceAndReportsInOrder) {
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(speaker_tools_ready(data_dir));

    // 5, the segmentation download, 35, the embedding download, 60, the program's, 100 done.
    auto pcts = model_downloads(shell);
    // The minimum is seven events: the three start marks, three download ends at 100 and the final
    // done. The download events in between vary in number.
    ASSERT_GE(pcts.size(), 7u);
    EXPECT_EQ(pcts.front(), (Progress{5, false}));
    EXPECT_EQ(pcts.back(), (Progress{100, true}));
    // Each download ends at 100 and the next step's mark follows it.
    EXPECT_EQ(marks_after_downloads(pcts), (std::vector<std::uint32_t>{35, 60, 100}));
    // Only the last event may carry done.
    EXPECT_EQ(std::ranges::count_if(pcts, [](const Progress& p) { return p.done; }), 1);

    std::vector<std::string> labels;
    for (const auto& e : shell.named("bootstrap")) {
        EXPECT_EQ(e.payload["phase"], "speakers");
        // Consecutive repeats of a detail are collapsed, so each downloaded piece appears once.
        if (labels.empty() || labels.back() != e.payload["detail"]) labels.push_back(e.payload["detail"]);
    }
    // The details name the pieces in download order: segmentation archive, embedding model, then
    // the listed program archive.
    EXPECT_EQ(labels, (std::vector<std::string>{"pyannote-segmentation-3-0.tar.bz2", "embedding.onnx", kListedAsset}));

    // The program with its libraries flat in bin/diarize, still executable; links became copies.
    EXPECT_TRUE(is_executable(install() / kSpeakerProgramName));
    EXPECT_EQ(read_file(install() / "README.txt"), "notes");
    EXPECT_EQ(read_file(install() / "libsherpa-onnx-c-api.so"), "c api");
    EXPECT_EQ(read_file(install() / "libonnxruntime.so.1.17.1"), "runtime");
    EXPECT_FALSE(std::filesystem::is_symlink(install() / "libonnxruntime.so"));
    EXPECT_EQ(read_file(install() / "libonnxruntime.so"), "runtime");
    // The int8 model is preferred.
    EXPECT_EQ(read_file(segmentation_model_path(data_dir)), std::string(400001, 'i'));
    EXPECT_TRUE(read_file(embedding_model_path(data_dir)) == embedding);
    // The downloaded archives stay in the download folder after unpacking.
    EXPECT_TRUE(std::filesystem::exists(data_dir / "download" / "sherpa-diarize.tar.bz2"));
    EXPECT_TRUE(std::filesystem::exists(data_dir / "download" / "pyannote-segmentation-3-0.tar.bz2"));

    // The listed build came from the listing's address; every request said who asked.
    EXPECT_EQ(targets(), (std::vector<std::string>{kSegmentationPath, kEmbeddingPath,
                                                   kListingPath + "?per_page=4", kAssetPath}));
    for (const auto& r : requests) EXPECT_EQ(r.user_agent, "Pallorin") << r.target;
    // Only the third request, the listing, is checked for the GitHub JSON media type.
    EXPECT_EQ(requests[2].accept, "application/vnd.github+json");

    // The installed program runs from its folder.
    const auto wav = dir.path() / "meeting.wav";
    write_wav(wav, 1, {1, 2, 3});
    // Runs the installed stub. Its fixed output becomes turns in milliseconds, with speaker_00 as
    // "1" and speaker_01 as "2".
    auto turns = run_diarization(data_dir, wav);
    ASSERT_TRUE(turns.has_value()) << turns.error();
    EXPECT_EQ(*turns, (std::vector<SpeakerTurn>{{"1", 318, 6865}, {"2", 6900, 9000}}));
}

TEST_F(SpeakerToolsTest, SecondCallOnlyReportsDone) {
    start();
    ASSERT_TRUE(ensure_speaker_tools(shell, data_dir).has_value());
    const auto before = targets().size();

    // A fresh shell, so only the second call's events are counted.
    RecordingShell again;
    auto done = ensure_speaker_tools(again, data_dir);

    ASSERT_TRUE(done.has_value()) << done.error();
    // No new request: every piece was found ready.
    EXPECT_EQ(targets().size(), before);
    EXPECT_EQ(model_downloads(again), (std::vector<Progress>{{100, true}}));
    EXPECT_TRUE(again.named("bootstrap").empty());
}

TEST_F(SpeakerToolsTest, ListingWithoutAnAcceptedBuildFallsBackToThePinnedRelease) {
    // Only this name changes to a version the install does not accept, so the pinned v2.0.1 path
    // is fetched instead.
    listing = listing_with("sherpa-onnx-v9.9.9-linux-x64-shared-no-tts.tar.bz2", http_url(kAssetPath));
    // Digests are compared without regard to case, and the variable may name several.
    std::string digest = sha256_hex(program_archive);
    std::ranges::transform(digest, digest.begin(), ::toupper);
    // The list is padded with spaces and has a non-matching entry first; the upper-cased digest
    // after it is the match.
    env.set("PALLORIN_SPEAKER_SHA256", "  feedface, " + digest + " ");
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(count(kPinnedPath), 1u);
    EXPECT_EQ(count(kAssetPath), 0u);
    // The last bootstrap detail names the pinned asset.
    EXPECT_EQ(shell.named("bootstrap").back().payload["detail"], kPinnedAsset);
}

// These entries are all skipped: a string entry, missing or non-array assets, an asset with a null
// address, a non-object asset and a wrong-platform name. The first accepted name with a string
// address wins, ahead of the pinned asset listed after it.
TEST(SpeakerAssetTest, FirstAcceptedNameWithATextAddressWins) {
    const std::string url = "https://downloads.example/program.tar.bz2";
    nlohmann::json passed_over = {{"name", kListedAsset}, {"browser_download_url", nullptr}};
    nlohmann::json wrong_platform = {{"name", "sherpa-onnx-v1.13.8-osx-arm64-shared-no-tts.tar.bz2"},
                                     {"browser_download_url", url}};
    nlohmann::json listed = {{"name", kListedAsset}, {"browser_download_url", url}};
    nlohmann::json pinned = {{"name", kPinnedAsset}, {"browser_download_url", url + "?pinned"}};

    nlohmann::json releases = nlohmann::json::array();
    releases.push_back("not a release");
    releases.push_back(nlohmann::json{{"assets", nlohmann::json::array()}});
    releases.push_back(nlohmann::json{{"assets", "none"}});
    releases.push_back(nlohmann::json{{"assets", nlohmann::json::array({passed_over, "odd", wrong_platform})}});
    releases.push_back(nlohmann::json{{"assets", nlohmann::json::array({listed, pinned})}});

    auto chosen = choose_listed_asset(releases);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, (SpeakerAsset{kListedAsset, url}));

    // With the last release gone, no accepted asset remains. A lone object instead of an array
    // also yields nothing.
    releases.erase(4);
    EXPECT_FALSE(choose_listed_asset(releases).has_value());
    EXPECT_FALSE(choose_listed_asset(nlohmann::json::object({{"assets", nlohmann::json::array({listed})}})).has_value());
}

TEST_F(SpeakerToolsTest, UnknownArchiveIsDeletedAndNothingOfItUnpacked) {
    // With the variable unset, the freshly packed archive matches no known build.
    env.unset("PALLORIN_SPEAKER_SHA256");
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "The downloaded speaker tools did not match a known build.");
    EXPECT_FALSE(std::filesystem::exists(data_dir / "download" / "sherpa-diarize.tar.bz2"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "download" / "sherpa-diarize"));
    EXPECT_FALSE(std::filesystem::exists(install() / kSpeakerProgramName));
    // The install ends before its done event.
    EXPECT_NE(model_downloads(shell).back(), (Progress{100, true}));
    // The models stay for the next attempt.
    EXPECT_TRUE(std::filesystem::exists(embedding_model_path(data_dir)));
}

// want_prefix is the start of the expected error.
struct ListingCase {
    const char* name;
    int status;
    std::string body;
    std::string want_prefix;
};

// Names the case in test listings.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class SpeakerListingTest : public SpeakerToolsTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(SpeakerListingTest, UnusableListingEndsTheInstall) {
    const auto& c = GetParam();
    listing = c.body;
    start(c.status);

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(c.want_prefix)) << done.error();
    EXPECT_EQ(count(kAssetPath) + count(kPinnedPath), 0u);
    // The install stops at the program step's mark, 60, after both models were fetched.
    EXPECT_EQ(model_downloads(shell).back(), (Progress{60, false}));
}

INSTANTIATE_TEST_SUITE_P(
    Listings, SpeakerListingTest,
    ::testing::Values(ListingCase{"Refused", 403, R"({"message":"rate limited"})",
                                  "Speaker-tool releases were refused (403 Forbidden)."},
                      ListingCase{"UnknownStatus", 599, "[]", "Speaker-tool releases were refused (599 <unknown status code>)."},
                      ListingCase{"NotJson", 200, "<html>busy</html>", "error decoding response body"},
                      ListingCase{"NotAList", 200, R"({"assets":[]})", "No speaker-tool build is published for this PC."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeakerToolsTest, ListingThatCannotBeReachedSaysSo) {
    start();
    testing::ClosedPort nobody;
    // Replaces start()'s releases address, so only the listing is unreachable while the model
    // downloads still work.
    env.set("PALLORIN_SPEAKER_RELEASES_URL", nobody.url(""));

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("Couldn't look up the speaker tools: ")) << done.error();
}

TEST_F(SpeakerToolsTest, LinksLeavingTheArchiveAreNeitherCopiedNorSearched) {
    // Three links: an absolute and a relative one leading outside the unpacked tree, and one from
    // bin into lib that stays inside.
    program_archive = make_program_archive("escaping-libs", [&](const std::filesystem::path& top) {
        std::filesystem::create_symlink(outside / "secret", top / "lib" / "libabsolute.so");
        std::filesystem::create_symlink("../../../../outside/secret", top / "lib" / "librelative.so");
        std::filesystem::create_symlink("../lib/libsherpa-onnx-c-api.so", top / "bin" / "libinside.so");
    });
    env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(program_archive));
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_TRUE(done.has_value()) << done.error();
    // Neither escaping link is copied into the install folder. The inside link is copied as its
    // target's content.
    EXPECT_FALSE(std::filesystem::exists(install() / "libabsolute.so"));
    EXPECT_FALSE(std::filesystem::exists(install() / "librelative.so"));
    EXPECT_EQ(read_file(install() / "libinside.so"), "c api");
    const auto unpacked = data_dir / "download" / "sherpa-diarize" / "sherpa-onnx-v1.13.8-linux-x64-shared-no-tts";
    // In the unpacked tree the escaping link is no longer a link, while the inside one still is.
    EXPECT_FALSE(std::filesystem::is_symlink(unpacked / "lib" / "libabsolute.so"));
    EXPECT_TRUE(std::filesystem::is_symlink(unpacked / "bin" / "libinside.so"));
}

TEST_F(SpeakerToolsTest, ProgramReachedOnlyThroughAnOutsideLinkIsNotFound) {
    // A real program outside the tree, reachable only through a file link and a folder link in the
    // archive.
    write_script(outside / "tools" / kSpeakerProgramName, "echo outside\n");
    program_archive = make_program_archive("outside-program", [&](const std::filesystem::path& top) {
        std::filesystem::remove(top / "bin" / kSpeakerProgramName);
        std::filesystem::create_symlink(outside / "tools" / kSpeakerProgramName, top / "bin" / kSpeakerProgramName);
        std::filesystem::create_directory_symlink(outside / "tools", top / "more-tools");
    });
    env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(program_archive));
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    // The search follows neither link, so no program is found.
    EXPECT_EQ(done.error(), "The speaker archive did not contain the diarization program.");
    EXPECT_FALSE(std::filesystem::exists(install() / kSpeakerProgramName));
}

TEST_F(SpeakerToolsTest, AbsoluteMemberIsUnpackedInsideTheFolder) {
    const auto absolute_member = dir.path() / "absolute-member.txt";
    program_archive = make_program_archive("absolute", [&](const std::filesystem::path&) {
        write_file(absolute_member, "absolute");
    });
    // Packed again with the member's absolute name kept (-P), then removed from its place.
    pack(program_archive, dir.path() / "stage-absolute",
         {"sherpa-onnx-v1.13.8-linux-x64-shared-no-tts", absolute_member.string()}, {"-P"});
    std::filesystem::remove(absolute_member);
    env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(program_archive));
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_TRUE(done.has_value()) << done.error();
    // Nothing is written at the absolute place. The member lands under the unpack folder with its
    // root part dropped.
    EXPECT_FALSE(std::filesystem::exists(absolute_member));
    EXPECT_EQ(read_file(data_dir / "download" / "sherpa-diarize" / absolute_member.relative_path()), "absolute");
}

TEST_F(SpeakerToolsTest, MemberClimbingOutOfTheFolderFailsTheUnpack) {
    program_archive = make_program_archive("dotdot", [&](const std::filesystem::path& top) {
        // A file beside the stage folder, packed below with -P as ../dotdot-member.txt so the
        // climbing name is kept.
        write_file(top.parent_path().parent_path() / "dotdot-member.txt", "up");
    });
    pack(program_archive, dir.path() / "stage-dotdot",
         {"sherpa-onnx-v1.13.8-linux-x64-shared-no-tts", "../dotdot-member.txt"}, {"-P"});
    env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(program_archive));
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    // tar's rejection of the climbing member surfaces as the no-extractor error.
    EXPECT_EQ(done.error(), kNoExtractor);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "download" / "dotdot-member.txt"));
    EXPECT_FALSE(std::filesystem::exists(install() / kSpeakerProgramName));
}

struct ExtractorCase {
    const char* name;
    // Runs before start() to break the extractor or the archive.
    std::function<void(SpeakerToolsTest&)> arrange;
};

// Names the case in test listings.
void PrintTo(const ExtractorCase& c, std::ostream* os) { *os << c.name; }

class SpeakerExtractorTest : public SpeakerToolsTest, public ::testing::WithParamInterface<ExtractorCase> {};

TEST_P(SpeakerExtractorTest, TarThatFailsOrIsMissingEndsTheInstall) {
    GetParam().arrange(*this);
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), kNoExtractor);
    // The segmentation archive is the first piece unpacked, so its failure stops the install
    // before the embedding download.
    EXPECT_FALSE(std::filesystem::exists(segmentation_model_path(data_dir)));
    EXPECT_EQ(count(kEmbeddingPath), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Extractors, SpeakerExtractorTest,
    ::testing::Values(ExtractorCase{"TarFails",
                                    [](SpeakerToolsTest& t) {
                                        // A tar found in PATH that always exits 2.
                                        write_script(t.dir.path() / "fake-bin" / "tar", "exit 2\n");
                                        t.env.set("PATH", (t.dir.path() / "fake-bin").string());
                                    }},
                      ExtractorCase{"NoTarInPath",
                                    [](SpeakerToolsTest& t) {
                                        // PATH holds only an empty folder, so no tar is found.
                                        std::filesystem::create_directories(t.dir.path() / "empty-bin");
                                        t.env.set("PATH", (t.dir.path() / "empty-bin").string());
                                    }},
                      ExtractorCase{"DamagedArchive",
                                    [](SpeakerToolsTest& t) {
                                        // The served segmentation archive becomes bytes that tar
                                        // cannot unpack.
                                        write_file(t.segmentation_archive, "BZh9 this is not bzip2 data");
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeakerToolsTest, SegmentationArchiveWithoutModelSaysSo) {
    // Only a non-ONNX file beside the README.
    segmentation_archive = make_segmentation_archive({{"model.txt", "no"}});
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "The speaker segmentation archive did not contain an ONNX model.");
}

TEST_F(SpeakerToolsTest, PlainOnnxModelIsTakenWhenThereIsNoInt8One) {
    // With no int8 model, a nested file matching model.onnx regardless of case is used.
    segmentation_archive = make_segmentation_archive({{"nested/deeper/Model.ONNX", std::string(400001, 'p')}});
    start();

    auto done = ensure_speaker_tools(shell, data_dir);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(segmentation_model_path(data_dir)), std::string(400001, 'p'));
}

struct KeptModelCase {
    const char* name;
    std::size_t segmentation_bytes;
    std::size_t embedding_bytes;
    // Expected number of requests for each model download.
    std::size_t want_segmentation_requests;
    std::size_t want_embedding_requests;
};

// Names the case in test listings.
void PrintTo(const KeptModelCase& c, std::ostream* os) { *os << c.name; }

class SpeakerKeptModelTest : public SpeakerToolsTest, public ::testing::WithParamInterface<KeptModelCase> {};

TEST_P(SpeakerKeptModelTest, OnlyModelsAboveTheirSizeAreKept) {
    const auto& c = GetParam();
    std::filesystem::create_directories(segmentation_model_path(data_dir).parent_path());
    write_file(segmentation_model_path(data_dir), std::string(c.segmentation_bytes, 'k'));
    write_file(embedding_model_path(data_dir), std::string(c.embedding_bytes, 'k'));
    start();

    ASSERT_TRUE(ensure_speaker_tools(shell, data_dir).has_value());
    EXPECT_EQ(count(kSegmentationPath), c.want_segmentation_requests);
    EXPECT_EQ(count(kEmbeddingPath), c.want_embedding_requests);
    // The first mark shows where the install began. It is 5 when the segmentation model is
    // fetched, 35 when only the embedding model is, and 60 when both are kept.
    EXPECT_EQ(model_downloads(shell).front(), (Progress{c.want_segmentation_requests ? 5u : c.want_embedding_requests ? 35u : 60u, false}));
}

// Existing models of exactly 400000 and 8000000 bytes are fetched again, and one byte more keeps
// them.
INSTANTIATE_TEST_SUITE_P(Sizes, SpeakerKeptModelTest,
                         ::testing::Values(KeptModelCase{"AtTheLimits", 400000, 8000000, 1, 1},
                                           KeptModelCase{"AboveTheLimits", 400001, 8000001, 0, 0},
                                           KeptModelCase{"OnlyEmbeddingSmall", 400001, 10, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PresentProgramCase {
    const char* name;
    bool named_by_variable;  // else installed earlier in bin/diarize
};

// Names the case in test listings.
void PrintTo(const PresentProgramCase& c, std::ostream* os) { *os << c.name; }

class SpeakerPresentProgramTest : public SpeakerToolsTest, public ::testing::WithParamInterface<PresentProgramCase> {};

// Missing models are fetched; a program that is already found is never looked up again,
// fetched or replaced.
TEST_P(SpeakerPresentProgramTest, OnlyTheModelsAreFetched) {
    const auto& c = GetParam();
    // Either outside the install, named by PALLORIN_DIARIZE_BIN, or at the install's own program
    // path.
    const auto present = c.named_by_variable ? dir.path() / "elsewhere" / "diarize"
                                             : install() / kSpeakerProgramName;
    write_script(present, "echo present\n");
    if (c.named_by_variable) env.set("PALLORIN_DIARIZE_BIN", present.string());
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_TRUE(done.has_value()) << done.error();
    // Only the two model downloads are made: no listing and no program archive.
    EXPECT_EQ(targets(), (std::vector<std::string>{kSegmentationPath, kEmbeddingPath}));
    EXPECT_EQ(read_file(present), "#!/bin/sh\necho present\n");
    // A program named by the variable does not lead to one being installed.
    EXPECT_EQ(std::filesystem::exists(install() / kSpeakerProgramName), !c.named_by_variable);
    // No program step (its mark is 60) between the embedding model's download and the end.
    EXPECT_EQ(marks_after_downloads(model_downloads(shell)), (std::vector<std::uint32_t>{35, 100}));
    EXPECT_EQ(model_downloads(shell).back(), (Progress{100, true}));
}

INSTANTIATE_TEST_SUITE_P(Programs, SpeakerPresentProgramTest,
                         ::testing::Values(PresentProgramCase{"InstalledEarlier", false},
                                           PresentProgramCase{"NamedByVariable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndedInstallCase {
    const char* name;
    std::function<void(SpeakerToolsTest&)> arrange;
    std::string want;
    // True when want is only a prefix that a system error text must follow.
    bool system_text_follows;
};

// Names the case in test listings.
void PrintTo(const EndedInstallCase& c, std::ostream* os) { *os << c.name; }

class SpeakerEndedInstallTest : public SpeakerToolsTest, public ::testing::WithParamInterface<EndedInstallCase> {};

TEST_P(SpeakerEndedInstallTest, EndsWithItsText) {
    const auto& c = GetParam();
    c.arrange(*this);
    start();

    auto done = ensure_speaker_tools(shell, data_dir);

    ASSERT_FALSE(done.has_value());
    if (c.system_text_follows) {
        EXPECT_TRUE(done.error().starts_with(c.want)) << done.error();
        EXPECT_GT(done.error().size(), c.want.size()) << "no system text follows";
    } else {
        EXPECT_EQ(done.error(), c.want);
    }
    EXPECT_FALSE(speaker_tools_ready(data_dir));
    EXPECT_NE(model_downloads(shell).back(), (Progress{100, true}));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SpeakerEndedInstallTest,
    ::testing::Values(
        EndedInstallCase{"SegmentationModelNotStored",
                         [](SpeakerToolsTest& t) {
                             // A folder where the model belongs cannot be replaced by a copy.
                             std::filesystem::create_directories(segmentation_model_path(t.data_dir) / "in-the-way");
                         },
                         "Couldn't store the speaker segmentation model: ", true},
        EndedInstallCase{"ProgramUnderAnotherCase",
                         [](SpeakerToolsTest& t) {
                             // Found ignoring case and installed under its own name, which is
                             // not the name the program is run by.
                             t.program_archive = t.make_program_archive("upper-case", [](const std::filesystem::path& top) {
                                 std::string upper = kSpeakerProgramName;
                                 std::ranges::transform(upper, upper.begin(), ::toupper);
                                 std::filesystem::rename(top / "bin" / kSpeakerProgramName, top / "bin" / upper);
                             });
                             t.env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(t.program_archive));
                         },
                         "Speaker tools downloaded but are not ready. Try again from Settings.", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct CutOffCase {
    const char* name;
    std::size_t segmentation_bytes;
    // Sizes of the int8 segmentation model and the runtime library. The piece at kPastTheLimit is
    // the one cut off.
    std::size_t library_bytes;
};

// Names the case in test listings.
void PrintTo(const CutOffCase& c, std::ostream* os) { *os << c.name; }

class SpeakerInstallCutOffTest : public SpeakerToolsTest, public ::testing::WithParamInterface<CutOffCase> {};

// The program's file-size limit: every download and the small files fit under it, one 12 MB
// file of the case does not.
constexpr rlim_t kCutOffLimit = 10 << 20;
// 12 MiB, past the 10 MiB limit. The other piece of each case stays far below it.
constexpr std::size_t kPastTheLimit = 12 << 20;

// A speaker program that labels only when its library and the segmentation model it is given
// are whole.
std::string whole_install_program(std::size_t library_bytes, std::size_t segmentation_bytes) {
    // The script reads the library beside itself and the model given after
    // --segmentation.pyannote-model, and exits 1 if either size differs. Labels therefore appear
    // only from a whole install.
    return "here=$(dirname \"$0\")\n"
           "while [ $# -gt 0 ]; do\n"
           "  [ \"$1\" = --segmentation.pyannote-model ] && model=$2\n"
           "  shift\n"
           "done\n"
           "[ \"$(wc -c < \"$here/libonnxruntime.so.1.17.1\")\" -eq " + std::to_string(library_bytes) + " ] || exit 1\n"
           "[ \"$(wc -c < \"$model\")\" -eq " + std::to_string(segmentation_bytes) + " ] || exit 1\n"
           "echo '0.000 -- 0.600 speaker_00'\n"
           "echo '0.600 -- 1.000 speaker_01'\n";
}

// Waits (bounded) for something another process brings about.
template <class Condition>
bool eventually(Condition condition) {
    // A two-minute bound. The final check after the deadline catches a change during the last
    // sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The first transcription installs the speaker tools and the program is cut off in the middle of
// copying a piece: the kernel ends it with SIGXFSZ when the copy passes its file-size limit, as
// the end of a session or a kill would. Until a later transcription has finished the install, the
// tools are not ready and no piece lies half copied at its final name; that transcription redoes
// what was cut off, and the separation then runs with every piece whole.
TEST_P(SpeakerInstallCutOffTest, CutOffInstallIsNotReadyAndTheNextTranscriptionCompletesIt) {
    const auto& c = GetParam();
    segmentation_archive = make_segmentation_archive({{"model.int8.onnx", std::string(c.segmentation_bytes, 's')}});
    program_archive = make_program_archive("cut-off", [&](const std::filesystem::path& top) {
        write_file(top / "lib" / "libonnxruntime.so.1.17.1", std::string(c.library_bytes, 'r'));
        write_script(top / "bin" / kSpeakerProgramName, whole_install_program(c.library_bytes, c.segmentation_bytes));
    });
    env.set("PALLORIN_SPEAKER_SHA256", sha256_hex(program_archive));
    start();
    // tar lifts the limit for itself: only the program's own copies are cut.
    const auto tar = find_in_path("tar");
    ASSERT_TRUE(tar.has_value());
    const auto tools = dir.path() / "tools";
    // The wrapper lifts its own limit and then execs the real tar, so extraction is not cut off.
    write_script(tools / "tar", "ulimit -f unlimited\nexec '" + tar->string() + "' \"$@\"\n");
    // The wrapper folder goes first, with /usr/bin:/bin used when PATH is unset.
    env.set("PATH", tools.string() + ":" + env_get("PATH").value_or("/usr/bin:/bin"));

    const auto home = dir.path() / "home";
    // Inside the test's home. A model file named for the small whisper model chosen in the
    // settings below is placed here.
    const auto data = home / "com.pallorin.app";
    std::filesystem::create_directories(data / "models");
    write_file(data / "models" / "ggml-small.bin", "model");
    const auto plan = dir.path() / "plan.json";
    // The whisper stub's output: one segment from 0 to 900 ms with its text.
    nlohmann::json words = {{"transcription", {{{"offsets", {{"from", 0}, {"to", 900}}}, {"text", " Hello there."}}}}};
    write_file(plan, nlohmann::json{{"*", {{"json", words.dump()}}}}.dump());
    const auto wav = dir.path() / "meeting.wav";
    // One second of a constant sample at 16 kHz.
    write_wav(wav, 1, std::vector<std::int16_t>(16000, 1000));
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"PALLORIN_WHISPER_BIN", PALLORIN_STUB_WHISPER}, {"STUB_WHISPER_PLAN", plan.string()},
        {"STUB_WHISPER_LOG", ""}, {"PALLORIN_MODELS_DIR", ""}, {"PALLORIN_DIARIZE_BIN", ""}};
    const nlohmann::json settings = {{"locale", "en"},     {"transcriptLanguage", "auto"}, {"whisperModel", "small"},
                                     {"llmModel", "fake"}, {"summaries", false},           {"diarize", true}};

    std::string id;
    {
        test::Harness first(home, programs);
        // Sets the app process's file-size limit to 10 MiB and its core size to 0. The oversized
        // copy then ends the process with SIGXFSZ and leaves no core file.
        for (auto [resource, bytes] : {std::pair{RLIMIT_FSIZE, kCutOffLimit}, std::pair{RLIMIT_CORE, rlim_t{0}}}) {
            rlimit limit{};
            ASSERT_EQ(::prlimit(first.pid(), resource, nullptr, &limit), 0);
            limit.rlim_cur = bytes;
            ASSERT_EQ(::prlimit(first.pid(), resource, &limit, nullptr), 0);
        }
        ASSERT_EQ(first.call("set_settings", {{"settings", settings}})["ok"], true);
        auto imported = first.call("import_audio", {{"path", wav.string()}});
        ASSERT_EQ(imported["ok"], true) << imported.dump();
        id = imported["value"]["id"];
        ASSERT_EQ(first.call("start_processing", {{"meetingId", id}})["ok"], true);

        // The app should end on its own when a copy passes the limit. If it never does, it is
        // killed so no process is left running.
        const bool cut_off = eventually([&] { return !testing::process_runs(first.pid()); });
        if (!cut_off) first.kill_now();
        ASSERT_TRUE(cut_off) << "the install was never cut off";
        // 128 plus the signal number is the exit status reported for a process ended by that
        // signal.
        ASSERT_EQ(first.finish(), 128 + SIGXFSZ) << first.stderr_text();
    }
    // Nothing counts as installed, and no piece sits half copied under its final name.
    EXPECT_FALSE(speaker_tools_ready(data));
    EXPECT_FALSE(std::filesystem::exists(speaker_install_folder(data) / kSpeakerProgramName));
    // A segmentation model present at its final name must be whole.
    if (std::filesystem::exists(segmentation_model_path(data))) {
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(segmentation_model_path(data), ec), c.segmentation_bytes);
    }

    test::Harness second(home, programs);
    // The restarted app does not count the cut-off install as ready.
    EXPECT_EQ(second.call("model_inventory")["value"]["speakersReady"], false);
    ASSERT_EQ(second.call("start_processing", {{"meetingId", id}})["ok"], true);
    nlohmann::ordered_json meeting;
    ASSERT_TRUE(eventually([&] {
        meeting = second.call("get_meeting", {{"meetingId", id}})["value"];
        return meeting["status"] != "transcribing";
    }));
    EXPECT_EQ(meeting["status"], "transcribed");
    ASSERT_EQ(meeting["segments"].size(), 1u);
    // Label "1" shows that the script found both pieces whole.
    EXPECT_EQ(meeting["segments"][0]["speaker"].get<std::string>(), "1")
        << "the separation did not run with the whole install";
    EXPECT_EQ(second.call("model_inventory")["value"]["speakersReady"], true);
    std::error_code ec;
    // The library in the install must be whole after the second run.
    EXPECT_EQ(std::filesystem::file_size(speaker_install_folder(data) / "libonnxruntime.so.1.17.1", ec), c.library_bytes);
    EXPECT_EQ(second.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SpeakerInstallCutOffTest,
    ::testing::Values(CutOffCase{"InTheProgramsLibraries", 400001, kPastTheLimit},
                      CutOffCase{"InTheSegmentationModel", kPastTheLimit, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeakerToolsTest, TwoInstallsAtOnceFetchEachPieceOnce) {
    start();
    RecordingShell first, second;
    // Each thread writes only its own result, and the joins come before either is read.
    std::expected<void, std::string> a, b;

    std::thread one([&] { a = ensure_speaker_tools(first, data_dir); });
    std::thread two([&] { b = ensure_speaker_tools(second, data_dir); });
    one.join();
    two.join();

    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    // Each piece is fetched once across both installs.
    EXPECT_EQ(count(kSegmentationPath), 1u);
    EXPECT_EQ(count(kEmbeddingPath), 1u);
    EXPECT_EQ(count(kAssetPath), 1u);
    // Whichever came second found the work done.
    const std::vector<Progress> only_done{{100, true}};
    EXPECT_TRUE(model_downloads(first) == only_done || model_downloads(second) == only_done);
}

}  // namespace
}  // namespace pallorin

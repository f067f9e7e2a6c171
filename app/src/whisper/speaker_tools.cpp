// Installing the speaker tools: the two models from fixed release downloads, and the program
// from the newest release that publishes an accepted build, checked before it is unpacked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "common/os_error.hpp"
#include "core/file_replace.hpp"
#include "core/folders.hpp"
#include "download/download.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

// One accepted speaker-program archive: its asset name, the release it is published in, and the
// SHA-256 digest of its bytes.
struct SpeakerBuild {
    std::string_view asset;
    std::string_view tag;
    std::string_view sha256;
};

// Newest first: the first row is the build fetched when no listed release offers one.
constexpr std::array kSpeakerBuilds{
#include "whisper/speaker_builds.inc"
};

constexpr const char* kSpeakersName = "speakers";
constexpr const char* kSpeakersPhase = "speakers";
constexpr const char* kUserAgent = "Pallorin";

constexpr const char* kDownloadHost = "https://github.com";
constexpr const char* kApiHost = "https://api.github.com";
constexpr const char* kDownloadsHostVar = "PALLORIN_SPEAKER_DOWNLOADS_URL";
constexpr const char* kReleasesHostVar = "PALLORIN_SPEAKER_RELEASES_URL";
constexpr const char* kExtraDigestVar = "PALLORIN_SPEAKER_SHA256";

constexpr const char* kReleaseDownloads = "/k2-fsa/sherpa-onnx/releases/download/";
constexpr const char* kSegmentationPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
// The release's own spelling of "recognition".
constexpr const char* kEmbeddingPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx";
constexpr const char* kListingPath = "/repos/k2-fsa/sherpa-onnx/releases?per_page=4";
constexpr const char* kListingAccept = "Accept: application/vnd.github+json";
constexpr std::uint64_t kListingTimeoutSeconds = 30;
constexpr std::size_t kListingPieceBytes = 64 * 1024;

constexpr const char* kSegmentationArchive = "pyannote-segmentation-3-0.tar.bz2";
constexpr const char* kSegmentationFolder = "pyannote-segmentation";
constexpr const char* kProgramArchive = "sherpa-diarize.tar.bz2";
constexpr const char* kProgramFolder = "sherpa-diarize";
constexpr const char* kEmbeddingLabel = "embedding.onnx";
// What is still being written carries this in place of its extension, as downloads do.
constexpr const char* kPartialExtension = "partial";
constexpr std::array<const char*, 2> kSegmentationModelNames{"model.int8.onnx", "model.onnx"};
constexpr unsigned kSearchDepth = 5;
constexpr std::size_t kHashBufferBytes = 256 * 1024;

// Smaller models than these are taken for broken downloads and fetched again.
constexpr std::uintmax_t kSegmentationMinBytes = 400000;
constexpr std::uintmax_t kEmbeddingMinBytes = 8000000;

constexpr std::uint32_t kSegmentationStartPct = 5;
constexpr std::uint32_t kEmbeddingStartPct = 35;
constexpr std::uint32_t kProgramStartPct = 60;
constexpr std::uint32_t kDonePct = 100;

constexpr const char* kNoSegmentationModel = "The speaker segmentation archive did not contain an ONNX model.";
constexpr const char* kCouldNotStoreSegmentation = "Couldn't store the speaker segmentation model: ";
constexpr const char* kCouldNotLookUp = "Couldn't look up the speaker tools: ";
constexpr const char* kNotJson = "error decoding response body: ";
constexpr const char* kNoBuild = "No speaker-tool build is published for this PC.";
constexpr const char* kUnknownBuild = "The downloaded speaker tools did not match a known build.";
constexpr const char* kNoProgram = "The speaker archive did not contain the diarization program.";
constexpr const char* kNotReady = "Speaker tools downloaded but are not ready. Try again from Settings.";

// Installs from Settings and from transcriptions share every path: one runs at a time.
std::mutex& install_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string host_from(const char* variable, const char* real_host) {
    std::string host = env_get(variable).value_or(real_host);
    while (host.ends_with('/')) host.pop_back();
    return host;
}

std::string downloads_host() { return host_from(kDownloadsHostVar, kDownloadHost); }

bool is_file_larger_than(const std::filesystem::path& path, std::uintmax_t bytes) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > bytes;
}

// Deletes the folder with its content when it is there, then makes it again, empty.
std::expected<void, std::string> fresh_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return create_folder_all(folder);
}

// The model is copied beside its final name and put in place there: a copy cut off halfway, or
// one still in the disk's cache when the power went, is never taken for a model.
std::expected<void, std::string> store_segmentation_model(const std::filesystem::path& model,
                                                          const std::filesystem::path& target) {
    auto partial = target;
    partial.replace_extension(kPartialExtension);
    std::error_code ec;
    std::filesystem::copy_file(model, partial, std::filesystem::copy_options::overwrite_existing, ec);
    std::expected<void, std::string> placed = std::unexpected(os_error_text(ec.value()));
    if (!ec) placed = put_in_place(partial, target);
    if (placed) return {};
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return std::unexpected(kCouldNotStoreSegmentation + placed.error());
}

// The program's folder appears whole or not at all: it is filled under another name and put in
// place, so a copy cut off halfway, or lost with the power, never counts as installed. What stood
// at the install folder held no program (else nothing would be installed): an empty working
// folder, or the leftovers of an older install.
std::expected<void, std::string> install_program_folder(const std::filesystem::path& program,
                                                        const std::filesystem::path& install) {
    const auto filling = install.parent_path() / (install.filename().string() + "." + kPartialExtension);
    if (auto made = fresh_folder(filling); !made) return made;
    if (auto copied = copy_speaker_program(program, filling); !copied) return copied;
    std::error_code ec;
    std::filesystem::remove_all(install, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    return put_in_place(filling, install);
}

std::expected<void, std::string> install_segmentation_model(Shell& app, const std::filesystem::path& data_dir) {
    emit_speaker_download(app, kSegmentationStartPct, false);
    const auto downloads = data_dir / "download";
    const auto archive = downloads / kSegmentationArchive;
    if (auto fetched = download_file(app, kSpeakersPhase, downloads_host() + kSegmentationPath, archive,
                                     kSegmentationArchive);
        !fetched) {
        return fetched;
    }
    const auto folder = downloads / kSegmentationFolder;
    if (auto made = fresh_folder(folder); !made) return made;
    if (auto unpacked = extract_archive(archive, folder); !unpacked) return unpacked;

    std::optional<std::filesystem::path> model;
    for (const char* name : kSegmentationModelNames) {
        if ((model = find_file(folder, name, kSearchDepth))) break;
    }
    if (!model) return std::unexpected(std::string(kNoSegmentationModel));
    return store_segmentation_model(*model, segmentation_model_path(data_dir));
}

std::expected<void, std::string> install_embedding_model(Shell& app, const std::filesystem::path& data_dir) {
    emit_speaker_download(app, kEmbeddingStartPct, false);
    return download_file(app, kSpeakersPhase, downloads_host() + kEmbeddingPath, embedding_model_path(data_dir),
                         kEmbeddingLabel);
}

// The release listing as JSON.
std::expected<nlohmann::json, std::string> fetch_release_listing() {
    auto client = http_client(kListingTimeoutSeconds);
    if (!client) return std::unexpected(client.error());
    client->set_user_agent(kUserAgent);

    long status = 0;
    std::string body;
    auto on_head = [&](const HttpHead& head) -> std::expected<void, std::string> {
        status = head.status;
        return {};
    };
    auto on_body = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        body.append(piece.data(), piece.size());
        return {};
    };
    auto fetched = client->get(host_from(kReleasesHostVar, kApiHost) + kListingPath, kListingPieceBytes, on_head,
                               on_body, {kListingAccept});
    if (!fetched) {
        if (fetched.error().kind == HttpFailure::NoResponse) return std::unexpected(kCouldNotLookUp + fetched.error().text);
        return std::unexpected(fetched.error().text);
    }
    if (status < 200 || status > 299) {
        return std::unexpected("Speaker-tool releases were refused (" + status_text(status) + ").");
    }
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(kNotJson + std::string(error.what()));
    }
}

const SpeakerBuild* accepted_build(std::string_view asset) {
    for (const auto& build : kSpeakerBuilds) {
        if (build.asset == asset) return &build;
    }
    return nullptr;
}

// The newest accepted build, fetched from its release's fixed download address.
SpeakerAsset pinned_asset() {
    const auto& build = kSpeakerBuilds.front();
    return SpeakerAsset{std::string(build.asset), downloads_host() + kReleaseDownloads + std::string(build.tag) + "/" +
                                                      std::string(build.asset)};
}

std::string lower_hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::expected<std::string, std::string> sha256_of_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(std::string(kUnknownBuild));
    }
    std::vector<char> buffer(kHashBufferBytes);
    while (true) {
        ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(os_error_text(errno));
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::unexpected(std::string(kUnknownBuild));
    return lower_hex(std::span(digest.data(), length));
}

// The digests an archive of that name may have: the listed one, and any named in the
// environment (separated by commas or white space).
bool digest_accepted(std::string_view asset, std::string_view digest) {
    if (const auto* build = accepted_build(asset); build != nullptr && build->sha256 == digest) return true;
    const std::string extra = env_get(kExtraDigestVar).value_or("");
    std::string word;
    auto matches = [&] {
        for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return word == digest;
    };
    for (char c : extra) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (matches()) return true;
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return matches();
}

// Keeps the archive only when its bytes are an accepted build; anything else is deleted unread.
std::expected<void, std::string> check_program_archive(const std::filesystem::path& archive, std::string_view asset) {
    auto digest = sha256_of_file(archive);
    if (digest && digest_accepted(asset, *digest)) return {};
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
    return std::unexpected(std::string(kUnknownBuild));
}

}  // namespace

void emit_speaker_download(Shell& app, std::uint32_t pct, bool done) {
    emit_model_download(app, ModelDownloadProgress{kSpeakersName, pct, done});
}

std::optional<SpeakerAsset> choose_listed_asset(const nlohmann::json& listing) {
    if (!listing.is_array()) return std::nullopt;
    for (const auto& release : listing) {
        if (!release.is_object()) continue;
        auto assets = release.find("assets");
        if (assets == release.end() || !assets->is_array()) continue;
        for (const auto& asset : *assets) {
            if (!asset.is_object()) continue;
            auto name = asset.find("name");
            if (name == asset.end() || !name->is_string() || accepted_build(name->get_ref<const std::string&>()) == nullptr) {
                continue;
            }
            auto url = asset.find("browser_download_url");
            if (url == asset.end() || !url->is_string()) continue;
            return SpeakerAsset{name->get<std::string>(), url->get<std::string>()};
        }
    }
    return std::nullopt;
}

std::expected<void, std::string> install_speaker_program(Shell& app, const std::filesystem::path& data_dir) {
    if (speaker_program_path(data_dir)) return {};
    emit_speaker_download(app, kProgramStartPct, false);

    auto listing = fetch_release_listing();
    if (!listing) return std::unexpected(listing.error());
    // A listing that is no list of releases says nothing that could be trusted.
    if (!listing->is_array()) return std::unexpected(std::string(kNoBuild));
    const SpeakerAsset asset = choose_listed_asset(*listing).value_or(pinned_asset());

    const auto downloads = data_dir / "download";
    const auto archive = downloads / kProgramArchive;
    if (auto fetched = download_file(app, kSpeakersPhase, asset.url, archive, asset.name); !fetched) return fetched;
    if (auto checked = check_program_archive(archive, asset.name); !checked) return checked;

    const auto folder = downloads / kProgramFolder;
    if (auto made = fresh_folder(folder); !made) return made;
    if (auto unpacked = extract_archive(archive, folder); !unpacked) return unpacked;
    auto program = find_file(folder, kSpeakerProgramName, kSearchDepth);
    if (!program) return std::unexpected(std::string(kNoProgram));
    return install_program_folder(*program, speaker_install_folder(data_dir));
}

std::expected<void, std::string> ensure_speaker_tools(Shell& app, const std::filesystem::path& data_dir) {
    std::lock_guard one_install(install_mutex());
    if (speaker_tools_ready(data_dir)) {
        emit_speaker_download(app, kDonePct, true);
        return {};
    }
    if (auto made = create_folder_all(segmentation_model_path(data_dir).parent_path()); !made) return made;
    if (auto made = create_folder_all(speaker_install_folder(data_dir)); !made) return made;

    if (!is_file_larger_than(segmentation_model_path(data_dir), kSegmentationMinBytes)) {
        if (auto installed = install_segmentation_model(app, data_dir); !installed) return installed;
    }
    if (!is_file_larger_than(embedding_model_path(data_dir), kEmbeddingMinBytes)) {
        if (auto installed = install_embedding_model(app, data_dir); !installed) return installed;
    }
    if (auto installed = install_speaker_program(app, data_dir); !installed) return installed;

    if (!speaker_tools_ready(data_dir)) return std::unexpected(std::string(kNotReady));
    emit_speaker_download(app, kDonePct, true);
    return {};
}

}  // namespace pallorin

/*
 * Loads, checks, normalises and saves the user's settings in settings.json. Reading goes from
 * read_whole_file to parse_settings_text, which parses only the six known members strictly and
 * passes them to settings_from_object; an array of values in field order is the other form and
 * goes to settings_from_array. Both forms need the four text values and may leave out summaries
 * and diarize, which then keep their Settings defaults. Every write takes one process-wide mutex,
 * and update_settings holds it across load, change and write. Any read failure gives the defaults.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "common/strict_json.hpp"
#include "common/unicode_space.hpp"
#include "core/file_replace.hpp"
#include "platform/process.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

using nlohmann::json;

constexpr int kFileIndent = 2;
// In the array form four text values are required; summaries sits at index 4 and diarize at index
// 5 when present.
constexpr size_t kArrayRequired = 4;
constexpr size_t kArrayMost = 6;
// Members whose keys are not listed here are skipped without parsing their values.
constexpr std::string_view kSettingsKeys[] = {"locale",    "transcriptLanguage", "whisperModel",
                                              "llmModel",  "summaries",          "diarize"};

// Every change of settings.json in this process goes through this lock.
std::mutex& settings_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

template <class Json>
std::expected<std::string, std::string> text_field(const Json& value, const char* name) {
    if (!value.is_string()) return std::unexpected(std::string(name) + " must be a text");
    return value.template get<std::string>();
}

template <class Json>
std::expected<std::optional<bool>, std::string> summaries_field(const Json& value) {
    if (value.is_null()) return std::optional<bool>{};
    if (!value.is_boolean()) return std::unexpected(std::string("summaries must be true, false or null"));
    return std::optional<bool>(value.template get<bool>());
}

template <class Json>
std::expected<bool, std::string> diarize_field(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(std::string("diarize must be true or false"));
    return value.template get<bool>();
}

template <class Json>
std::expected<Settings, std::string> settings_from_object(const Json& object) {
    Settings settings;
    struct TextKey {
        const char* name;
        std::string Settings::*field;
    };
    // Pointers to members let one loop read the four required text keys; a missing or non-text one
    // fails the whole record, naming the key.
    constexpr TextKey kTextKeys[] = {{"locale", &Settings::locale},
                                     {"transcriptLanguage", &Settings::transcript_language},
                                     {"whisperModel", &Settings::whisper_model},
                                     {"llmModel", &Settings::llm_model}};
    for (const auto& key : kTextKeys) {
        auto found = object.find(key.name);
        if (found == object.end()) return std::unexpected(std::string("missing ") + key.name);
        auto text = text_field(*found, key.name);
        if (!text) return std::unexpected(text.error());
        settings.*key.field = std::move(*text);
    }
    // summaries and diarize may be absent, and then the Settings defaults stay (unset and true).
    if (auto found = object.find("summaries"); found != object.end()) {
        auto summaries = summaries_field(*found);
        if (!summaries) return std::unexpected(summaries.error());
        settings.summaries = *summaries;
    }
    if (auto found = object.find("diarize"); found != object.end()) {
        auto diarize = diarize_field(*found);
        if (!diarize) return std::unexpected(diarize.error());
        settings.diarize = *diarize;
    }
    return settings;
}

template <class Json>
std::expected<Settings, std::string> settings_from_array(const Json& array) {
    // Example: ["es","auto","base","m",true] has five values, so summaries becomes true and
    // diarize keeps its default; three values fail as too few and seven as too many.
    if (array.size() < kArrayRequired) return std::unexpected(std::string("too few values"));
    if (array.size() > kArrayMost) return std::unexpected(std::string("too many values"));
    Settings settings;
    std::string Settings::*const kTexts[] = {&Settings::locale, &Settings::transcript_language,
                                             &Settings::whisper_model, &Settings::llm_model};
    constexpr const char* kNames[] = {"locale", "transcriptLanguage", "whisperModel", "llmModel"};
    for (size_t i = 0; i < kArrayRequired; ++i) {
        auto text = text_field(array[i], kNames[i]);
        if (!text) return std::unexpected(text.error());
        settings.*kTexts[i] = std::move(*text);
    }
    if (array.size() > 4) {
        auto summaries = summaries_field(array[4]);
        if (!summaries) return std::unexpected(summaries.error());
        settings.summaries = *summaries;
    }
    if (array.size() > 5) {
        auto diarize = diarize_field(array[5]);
        if (!diarize) return std::unexpected(diarize.error());
        settings.diarize = *diarize;
    }
    return settings;
}

nlohmann::ordered_json settings_object(const Settings& settings) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["locale"] = settings.locale;
    object["transcriptLanguage"] = settings.transcript_language;
    object["whisperModel"] = settings.whisper_model;
    object["llmModel"] = settings.llm_model;
    // An unset summaries is written as null, which summaries_field reads back as unset.
    object["summaries"] = settings.summaries ? nlohmann::ordered_json(*settings.summaries) : nullptr;
    object["diarize"] = settings.diarize;
    return object;
}

// The bytes of a regular file; nothing for a missing file, a folder or a read error. The file is
// opened without waiting, so a FIFO or a device of that name is turned down instead of blocking.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    // A folder, FIFO or device opens but is not a regular file, so it yields nothing and the
    // caller takes the defaults.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other error drops the partial text.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& data_dir,
                                                     const Settings& settings) {
    // Does not take settings_write_mutex; its callers hold it.
    return replace_file(data_dir / kSettingsFileName, settings_file_text(settings));
}

}  // namespace

Settings default_settings() { return Settings{}; }

std::expected<Settings, std::string> settings_from_json(const json& value) {
    if (value.is_object()) return settings_from_object(value);
    if (value.is_array()) return settings_from_array(value);
    return std::unexpected(std::string("settings must be an object or an array"));
}

std::expected<Settings, std::string> settings_from_json(const nlohmann::ordered_json& value) {
    if (value.is_object()) return settings_from_object(value);
    if (value.is_array()) return settings_from_array(value);
    return std::unexpected(std::string("settings must be an object or an array"));
}

std::expected<Settings, std::string> parse_settings_text(std::string_view text) {
    auto members = scan_object_members(text);
    if (!members) {
        // The other form, an array of the values in field order, is read whole.
        auto value = parse_strict_json(text);
        if (!value) return std::unexpected(value.error());
        if (!value->is_array()) return std::unexpected(std::string("settings must be an object or an array"));
        return settings_from_array(*value);
    }
    // Only the members of the record are parsed: any other one is skipped whatever it holds.
    nlohmann::ordered_json known = nlohmann::ordered_json::object();
    std::set<std::string, std::less<>> seen;
    for (const auto& member : *members) {
        // Members without a key are passed over.
        if (!member.key) continue;
        // Every key, known or not, goes into seen, so a repeated unknown key fails too.
        if (!seen.insert(*member.key).second) return std::unexpected("the key " + *member.key + " is repeated");
        if (std::ranges::find(kSettingsKeys, *member.key) == std::end(kSettingsKeys)) continue;
        auto value = parse_strict_json(member.value);
        if (!value) return std::unexpected(*member.key + ": " + value.error());
        // known holds each known key at most once, so settings_from_object applies the same checks
        // as to a wholly parsed object.
        known[*member.key] = std::move(*value);
    }
    return settings_from_object(known);
}

Settings load_settings(const std::filesystem::path& data_dir) {
    auto text = read_whole_file(data_dir / kSettingsFileName);
    // A missing file and one that fails to parse both give the defaults; the error is not
    // reported.
    if (!text) return default_settings();
    auto settings = parse_settings_text(*text);
    if (!settings) return default_settings();
    return *settings;
}

std::string settings_file_text(const Settings& settings) {
    // error_handler_t::replace writes invalid UTF-8 in a text value as U+FFFD instead of throwing.
    return settings_object(settings).dump(kFileIndent, ' ', false, json::error_handler_t::replace);
}

std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
    std::lock_guard lock(settings_write_mutex());
    return write_settings_file(data_dir, settings);
}

Settings normalize_settings(Settings settings) {
    // Example: "fr" becomes "en"; only "es" is kept.
    settings.locale = settings.locale == "es" ? "es" : "en";
    const auto& language = settings.transcript_language;
    // transcript_language keeps "en", "es" or "auto"; any other value becomes "en".
    if (language != "en" && language != "es" && language != "auto") settings.transcript_language = "en";
    settings.whisper_model = settings.whisper_model == "base" ? "base" : "small";
    if (is_blank(settings.llm_model)) settings.llm_model = kDefaultLlmModel;
    return settings;
}

std::expected<Settings, std::string> set_settings(const std::filesystem::path& data_dir, Settings settings) {
    // The normalised record is both stored and returned, so the caller sees what the file holds.
    Settings stored = normalize_settings(std::move(settings));
    auto saved = save_settings(data_dir, stored);
    if (!saved) return std::unexpected(saved.error());
    return stored;
}

std::expected<Settings, std::string> update_settings(const std::filesystem::path& data_dir,
                                                     const std::function<void(Settings&)>& change) {
    // The lock covers the load too, so no other writer's change lands between reading and writing.
    // write_settings_file is called directly because save_settings would lock the same
    // non-recursive std::mutex again.
    std::lock_guard lock(settings_write_mutex());
    // An unreadable file yields the defaults, so the change is applied to them and they are
    // written; the result is saved without normalize_settings.
    Settings settings = load_settings(data_dir);
    change(settings);
    auto saved = write_settings_file(data_dir, settings);
    if (!saved) return std::unexpected(saved.error());
    return settings;
}

nlohmann::ordered_json settings_response(const Settings& settings) { return settings_object(settings); }

}  // namespace pallorin

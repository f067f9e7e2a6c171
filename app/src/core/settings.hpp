#pragma once
// The user's settings in settings.json: never cached, every reader loads the file anew.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pallorin {

inline constexpr const char* kDefaultLlmModel = "qwen2.5:7b-instruct-q4_K_M";

struct Settings {
    std::string locale = "en";
    std::string transcript_language = "auto";
    std::string whisper_model = "small";
    std::string llm_model = kDefaultLlmModel;
    std::optional<bool> summaries;  // unset: the user has not chosen yet
    bool diarize = true;            // kept and returned; nothing reads it

    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reads a value in either accepted form (an object by key, or an array in field order).
// The error says what is wrong; readers of the file drop it and take the defaults.
std::expected<Settings, std::string> settings_from_json(const nlohmann::json& value);
std::expected<Settings, std::string> settings_from_json(const nlohmann::ordered_json& value);
// The whole text of a settings file: one value, white space around it, no repeated key.
std::expected<Settings, std::string> parse_settings_text(std::string_view text);

// Never fails: anything unreadable gives the defaults.
Settings load_settings(const std::filesystem::path& data_dir);

// The file's exact form: pretty, two-space indent, keys in field order, no final newline.
std::string settings_file_text(const Settings& settings);
// Writes settings.json through a temporary file and a rename. The error is the system's text.
std::expected<void, std::string> save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// What set_settings makes of the values the page sends.
Settings normalize_settings(Settings settings);
// Normalises and saves; answers the record stored.
std::expected<Settings, std::string> set_settings(const std::filesystem::path& data_dir, Settings settings);

// Loads, changes and saves as one step, so two writers never lose each other's change.
std::expected<Settings, std::string> update_settings(const std::filesystem::path& data_dir,
                                                     const std::function<void(Settings&)>& change);

// The compact answer of get_settings and set_settings.
nlohmann::ordered_json settings_response(const Settings& settings);

}  // namespace pallorin

// Renderings of a meeting (exports and the transcript file), meeting ids, the search
// expression, and the guarded removal of a meeting's files.
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/library.hpp"
#include "core/file_replace.hpp"
#include "common/unicode_space.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

// A transcript's file name is the meeting id plus this extension, placed in the transcripts folder
// under the data folder.
constexpr const char* kTranscriptExtension = ".md";
// This is the text form of a UUID: 32 hex digits and 4 hyphens.
constexpr size_t kMeetingIdLength = 36;
constexpr uint64_t kMsPerMinute = 60000;
constexpr uint64_t kMsPerSecond = 1000;

// Minutes do not wrap into hours. For example, 3725000 ms gives 62 minutes and 3725 % 60 = 5
// seconds, so the result is "62:05".
std::string time_stamp(uint64_t start_ms) {
    char text[48];
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(start_ms / kMsPerMinute),
                  static_cast<unsigned long long>((start_ms / kMsPerSecond) % 60));
    return text;
}

// Any other speaker name passes through unchanged. The view then points into the caller's string,
// which must outlive it.
std::string_view speaker_word(const std::string& speaker) {
    if (speaker == "mic") return "this computer";
    if (speaker == "system") return "call";
    return speaker;
}

// A meeting with no segments uses its plain transcript as it is. Otherwise there is one line per
// segment. For example, start 65000, speaker "system" and text " hi " give "[01:05] [call] hi".
std::string body_text(const Meeting& meeting) {
    if (meeting.segments.empty()) return meeting.transcript;
    std::string body;
    for (size_t i = 0; i < meeting.segments.size(); ++i) {
        const Segment& segment = meeting.segments[i];
        if (i > 0) body += '\n';
        body += '[';
        body += time_stamp(segment.start_ms);
        body += "] ";
        if (!segment.speaker.empty()) {
            body += '[';
            body += speaker_word(segment.speaker);
            body += "] ";
        }
        body += trim_unicode_white_space(segment.text);
    }
    return body;
}

}  // namespace

// Any format other than "txt" gets the Markdown headings.
std::string render_meeting_text(const Meeting& meeting, std::string_view format) {
    const std::string body = body_text(meeting);
    if (format == "txt") return "Meeting\n\n" + body + "\n\n" + meeting.summary_md + "\n";
    return "# Meeting\n\n## Transcript\n\n" + body + "\n\n## Notes\n\n" + meeting.summary_md + "\n";
}

std::expected<void, std::string> write_transcript_file(const std::filesystem::path& data_dir,
                                                       const Meeting& meeting) {
    auto path = transcript_path(data_dir, meeting.id);
    // transcript_path returns nothing only for an id that is not shaped like a meeting id, and
    // that case is reported as the meeting being gone.
    if (!path) return std::unexpected(std::string(kMeetingGone));
    return replace_file(*path, render_meeting_text(meeting, "md"));
}

std::string new_meeting_id() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[kMeetingIdLength + 1];
    uuid_unparse_lower(bytes, text);
    return text;
}

// Only the shape is checked: hyphens at 8, 13, 18 and 23 and hex digits everywhere else, with
// upper case accepted. The id therefore cannot hold a slash or dots when it is used as a file
// name.
bool is_meeting_id(std::string_view id) {
    if (id.size() != kMeetingIdLength) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place != (c == '-')) return false;
        if (!hyphen_place && !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& data_dir, std::string_view id) {
    if (!is_meeting_id(id)) return std::nullopt;
    return data_dir / kTranscriptsFolder / (std::string(id) + kTranscriptExtension);
}

// Each whitespace-separated word becomes a double-quoted phrase with its own quotes dropped. For
// example, say "hi" becomes "say" "hi". Input with no words gives an empty string.
std::string fts_match_query(std::string_view text) {
    std::string query;
    for (std::string_view piece : split_unicode_white_space(text)) {
        if (!query.empty()) query += ' ';
        query += '"';
        for (char c : piece) {
            if (c != '"') query += c;
        }
        query += '"';
    }
    return query;
}

void remove_file_inside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code error;
    // Both paths have their links and dots resolved. If either cannot be resolved, for example
    // because it does not exist, nothing is removed.
    const std::filesystem::path real_root = std::filesystem::canonical(root, error);
    if (error) return;
    const std::filesystem::path real_path = std::filesystem::canonical(path, error);
    if (error) return;
    // The comparison is part by part, so "/data2/x" does not count as inside "/data" the way a
    // plain string prefix would.
    auto inside = real_path.begin();
    for (const auto& part : real_root) {
        if (inside == real_path.end() || *inside != part) return;
        ++inside;
    }
    // Only a regular file: never the root itself or a folder inside it.
    struct stat info {};
    if (::lstat(real_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    ::unlink(real_path.c_str());
}

}  // namespace pallorin

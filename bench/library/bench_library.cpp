// Times list_meetings through pallorin-harness beside the same SQL run by the sqlite3 program
// with -json, on one library of 2,000 meetings whose transcripts are about 50,000 characters.
// Prints `name: value unit` lines.
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "common/testing/temp_folder.hpp"

namespace {

using namespace pallorin;
using Clock = std::chrono::steady_clock;

constexpr int kMeetings = 2000;
constexpr size_t kTranscriptChars = 50000;
constexpr int kTopics = 50;
constexpr int kVocabulary = 3000;
// main rebuilds the corpus with this same seed after seeding. The search words it picks are
// therefore the ones written into the library, even when a kept data home was seeded in an earlier
// run.
constexpr int kSeed = 20260131;
constexpr const char* kSqliteProgram = "/usr/bin/sqlite3";
// kPairWord and kMissingWord are put into the seen set before any word is drawn, so no generated
// word can equal either. The missing word therefore never appears in the library.
constexpr const char* kPairWord = "presupuesto";
constexpr const char* kMissingWord = "zzyzxqwv";

// The insert statement and the plain listing share this one column list, so the bind positions
// ?1..?10 follow its order.
constexpr const char* kColumns =
    "id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, language, status, error";

struct Query {
    std::string name;
    // An empty text selects the plain listing. repeats sets how many timed runs the query gets on
    // each side.
    std::string text;  // empty: the plain listing
    int repeats;
};

using TempDir = pallorin::test_support::TempFolder;

// Each word is one to four syllables drawn from twenty. Some syllables are multi-byte UTF-8, so
// words can hold accented letters.
std::string make_word(std::mt19937& random) {
    static const char* kSyllables[] = {"ka", "lo", "me", "ri", "sa", "to", "vu", "ne", "pa", "di", "gor", "lin",
                                       "mar", "tes", "ción", "ñá", "bé", "qui", "zo", "ha"};
    std::uniform_int_distribution<int> count(1, 4);
    std::uniform_int_distribution<int> pick(0, std::size(kSyllables) - 1);
    std::string word;
    for (int i = count(random); i > 0; --i) word += kSyllables[pick(random)];
    return word;
}

struct Corpus {
    std::vector<std::string> words;
    std::vector<std::string> topics;
};

// Words are drawn first and topics second, from the caller's generator. Changing this order
// changes every topic and so the search queries. Each topic is "tema" plus two words, and the seen
// set keeps every word and topic distinct.
Corpus make_corpus(std::mt19937& random) {
    std::set<std::string> seen = {kPairWord, kMissingWord};
    Corpus corpus;
    while (static_cast<int>(corpus.words.size()) < kVocabulary) {
        std::string word = make_word(random);
        if (seen.insert(word).second) corpus.words.push_back(word);
    }
    while (static_cast<int>(corpus.topics.size()) < kTopics) {
        std::string word = "tema" + make_word(random) + make_word(random);
        if (seen.insert(word).second) corpus.topics.push_back(word);
    }
    return corpus;
}

// SQLITE_DONE is accepted as well because sqlite3_step returns it when an insert succeeds. Any
// other code throws with SQLite's message.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

// Seeds the library straight through SQLite, the triggers filling the full-text index.
void seed_library(const std::filesystem::path& db_file, size_t& transcript_chars) {
    std::mt19937 random(kSeed);
    // The corpus is drawn first, so this generator's state matches main's rebuild of the corpus.
    // The transcripts then go on drawing from the same generator.
    Corpus corpus = make_corpus(random);
    // Words follow a steep curve, as speech does: a few are everywhere, most are rare.
    std::vector<double> weights;
    // Word i gets weight 1/(i+1): word 0 is twice as likely as word 1 and three times as likely as
    // word 2. discrete_distribution normalises the weights itself.
    for (int i = 0; i < kVocabulary; ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<int> word_pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> segment_words(8, 24);

    sqlite3* db = nullptr;
    // The meetings table and its full-text triggers must already exist. main creates them by
    // starting the harness once before calling this.
    check(sqlite3_open(db_file.c_str(), &db), db, "open");
    // All 2,000 inserts run in one transaction and are committed once at the end.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* insert = nullptr;
    std::string sql = std::string("INSERT INTO meetings (") + kColumns + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");
    const char* kSpeakers[] = {"mic", "system", "1", "2"};
    for (int m = 0; m < kMeetings; ++m) {
        std::string transcript;
        nlohmann::ordered_json segments = nlohmann::ordered_json::array();
        uint64_t at_ms = 0;
        int segment_index = 0;
        // Segments are added until the transcript reaches kTranscriptChars bytes, so the last
        // segment can push it past 50,000.
        while (transcript.size() < kTranscriptChars) {
            std::string text;
            int words = segment_words(random);
            for (int w = 0; w < words; ++w) {
                if (!text.empty()) text += ' ';
                // The meeting's topic, topics[m % 50], opens segments 3, 43, 83, and so on. Each
                // topic therefore lands in 2000 / 50 = 40 meetings; topics[7] is in meetings 7,
                // 57, 107, and so on.
                if (segment_index % 40 == 3 && w == 0) {
                    text += corpus.topics[m % kTopics];
                } else if (m % 3 == 0 && segment_index % 60 == 7 && w == 1) {
                    text += kPairWord;
                } else {
                    text += corpus.words[word_pick(random)];
                }
            }
            text += '.';
            if (!transcript.empty()) transcript += ' ';
            transcript += text;
            // Each word counts as 600 ms, so an 8-word segment spans 4,800 ms. The final at_ms
            // becomes the meeting's duration.
            const uint64_t length_ms = 600 * static_cast<uint64_t>(words);
            segments.push_back({{"startMs", at_ms}, {"endMs", at_ms + length_ms}, {"text", text},
                                {"speaker", kSpeakers[segment_index % 4]}});
            at_ms += length_ms;
            ++segment_index;
        }
        // The value is overwritten on every pass, so the caller gets the last meeting's length. It
        // is counted in bytes, not characters.
        transcript_chars = transcript.size();
        const std::string notes = "## Summary\n\n- " + corpus.words[m % 100] + " " + corpus.words[(m * 7) % 300] + "\n";
        // The number is zero-padded to twelve digits; m = 42 gives "…-000000000042". This holds
        // while m has at most twelve digits.
        const std::string id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(m).size(), '0') + std::to_string(m);
        const std::string segments_text = segments.dump();
        const std::string wav = "/data/recordings/meeting-" + std::to_string(m) + ".wav";
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // Meetings are one minute apart, so the newest-first order puts meeting 1999 first.
        sqlite3_bind_int64(insert, 2, 1'700'000'000'000LL + m * 60'000LL);
        sqlite3_bind_text(insert, 3, wav.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, static_cast<int64_t>(at_ms));
        sqlite3_bind_text(insert, 5, transcript.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, segments_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, notes.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_STATIC is used because string literals outlive the step. The per-meeting strings
        // are bound SQLITE_TRANSIENT so SQLite copies them before they go out of scope.
        sqlite3_bind_text(insert, 8, "es", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 9, "ready", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 10, "", -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db, "insert");
        // Resetting lets the prepared statement be reused. Every parameter is bound again on the
        // next pass.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

// The environment is copied with XDG_DATA_HOME replaced, so the harness works inside the given
// home.
std::vector<std::string> harness_env(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (auto& entry : env_snapshot()) {
        if (!entry.starts_with("XDG_DATA_HOME=")) env.push_back(entry);
    }
    env.push_back("XDG_DATA_HOME=" + home.string());
    return env;
}

// pallorin-harness kept running; each command is timed from its line written to its answer read.
class Harness {
public:
    // Only stdin and stdout are piped. Requests go in as lines and answers are read back as lines.
    Harness(const std::string& program, const std::filesystem::path& home) {
        SpawnOptions options;
        options.argv = {program};
        options.env = harness_env(home);
        options.pipe_stdin = true;
        options.pipe_stdout = true;
        auto child = ChildProcess::spawn(options);
        if (!child) throw std::runtime_error("harness: " + child.error());
        child_.emplace(std::move(*child));
    }
    ~Harness() {
        // Input is closed before the wait, so the harness sees end of input instead of leaving the
        // wait blocked.
        child_->stdin_fd().reset();
        (void)child_->wait();
    }

    // Seconds for one list_meetings; the answer's meeting count goes to `count`.
    double time_list(const std::string& query, size_t& count) {
        // Every request gets the next id. The query member is added only for a non-empty search.
        nlohmann::json request = {{"id", ++id_}, {"cmd", "list_meetings"}, {"args", nlohmann::json::object()}};
        if (!query.empty()) request["args"]["query"] = query;
        std::string line;
        const double seconds = time_request(request, line);
        auto answer = nlohmann::json::parse(line);
        if (answer.at("ok") != true) throw std::runtime_error("list_meetings failed: " + line.substr(0, 200));
        // The number of meetings returned is the size of the answer's value array.
        count = answer.at("value").size();
        return seconds;
    }

    // Seconds for a command the harness answers at once: the cost of a line each way and a
    // thread, which every command pays.
    double time_round_trip() {
        std::string line;
        // An unknown command is used only for its timing. Its answer is read but never parsed.
        return time_request({{"id", ++id_}, {"cmd", "no_such_command"}}, line);
    }

private:
    double time_request(const nlohmann::json& request, std::string& line) {
        const auto start = Clock::now();
        if (!write_all(child_->stdin_fd().get(), request.dump() + "\n")) throw std::runtime_error("harness input");
        line = read_line();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // The search for '\n' starts where the last read ended, so no byte is scanned twice. Bytes
    // after the first newline are dropped, so this holds only while one answer line comes back per
    // request and nothing else arrives before the next one.
    std::string read_line() {
        size_t scanned = 0;
        std::string line;
        char buffer[1 << 16];
        while (true) {
            ssize_t got = ::read(child_->stdout_fd().get(), buffer, sizeof buffer);
            if (got <= 0) throw std::runtime_error("harness ended");
            line.append(buffer, static_cast<size_t>(got));
            size_t end = line.find('\n', scanned);
            if (end != std::string::npos) {
                line.resize(end);
                return line;
            }
            scanned = line.size();
        }
    }

    std::optional<ChildProcess> child_;
    int id_ = 0;
};

// Single quotes are doubled, as SQL literals require: it's becomes 'it''s'.
std::string sql_literal(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

// The text is split on spaces, and the empty runs left by repeated spaces are skipped. Each word
// is wrapped in double quotes: "a  b" gives "a" "b".
std::string fts_expression(const std::string& text) {
    std::string expression;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            if (!expression.empty()) expression += ' ';
            expression += '"' + text.substr(start, end - start) + '"';
        }
        start = end + 1;
    }
    return expression;
}

// The statements list_meetings runs, with the search expression written in.
std::string listing_sql(const std::string& query) {
    // Ties on created_ms are broken by rowid, so the order is fully fixed.
    if (query.empty()) return std::string("SELECT ") + kColumns + " FROM meetings ORDER BY created_ms DESC, rowid DESC;\n";
    // The search joins each meeting to its full-text row through rowid. Both sides keep the same
    // newest-first order.
    return "SELECT m.id, m.created_ms, m.wav_path, m.duration_ms, m.transcript, m.segments_json, m.summary_md, "
           "m.language, m.status, m.error FROM meetings m JOIN meetings_fts f ON m.rowid = f.rowid "
           "WHERE meetings_fts MATCH " + sql_literal(fts_expression(query)) +
           " ORDER BY m.created_ms DESC, m.rowid DESC;\n";
}

// Seconds per run of the statement in one sqlite3 -json process, its output read and dropped.
double time_sqlite(const std::filesystem::path& db_file, const std::string& query, int repeats) {
    std::string input;
    // All repeats go to one sqlite3 process as one input. The cost of starting it is therefore
    // spread across the runs.
    for (int i = 0; i < repeats; ++i) input += listing_sql(query);
    SpawnOptions options;
    options.argv = {kSqliteProgram, "-json", db_file.string()};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    const auto start = Clock::now();
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("sqlite3: " + child.error());
    if (!write_all(child->stdin_fd().get(), input)) throw std::runtime_error("sqlite3 input");
    // Closing input lets sqlite3 finish after the last statement.
    child->stdin_fd().reset();
    char buffer[1 << 16];
    // The output is drained as it comes, so sqlite3 never blocks on a full pipe.
    while (::read(child->stdout_fd().get(), buffer, sizeof buffer) > 0) {
    }
    (void)child->wait();
    // The clock started before the spawn, so the per-run figure includes a share of process
    // start-up.
    return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    // Output is flushed after each line, so every result shows as soon as it is printed, even
    // through a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s PATH_TO_PALLORIN_HARNESS [DATA_HOME_TO_KEEP]\n", argv[0]);
        return 2;
    }
    const std::string harness_program = argv[1];
    // A data home given on the command line is kept, and seeded only when it has no library yet.
    TempDir scratch;
    const std::filesystem::path home = argc == 3 ? std::filesystem::path(argv[2]) : scratch.path();
    const auto data_dir = home / "com.pallorin.app";
    const auto db_file = data_dir / "meetings.db";
    // Whether meetings.db already exists decides both the set-up run and the seeding below.
    const bool seeded = std::filesystem::exists(db_file);

    if (!seeded) {
        // The harness is started once with this home and left to exit, which creates the library
        // that seed_library inserts into.
        SpawnOptions first_start;
        first_start.argv = {harness_program};
        first_start.env = harness_env(home);
        first_start.pipe_stdin = true;
        auto ran = run_to_end(first_start, std::chrono::seconds(60));
        if (!ran || !ran->exited_ok()) throw std::runtime_error("harness set-up failed");
    }
    if (!seeded) {
        size_t transcript_chars = 0;
        const auto seed_start = Clock::now();
        seed_library(db_file, transcript_chars);
        // The library_* lines are printed only when seeding happens in this run.
        print("library_meetings", kMeetings, "meetings");
        print("library_transcript_length", static_cast<double>(transcript_chars), "chars");
        print("library_seed_time", std::chrono::duration<double>(Clock::now() - seed_start).count(), "s");
    }
    // The file size is shown in MiB, with bytes divided by 1,048,576.
    print("library_size", static_cast<double>(std::filesystem::file_size(db_file)) / (1 << 20), "MiB");

    std::mt19937 random(kSeed);
    const Corpus corpus = make_corpus(random);
    // With the fixed seed, the expected counts are 2,000 meetings for list_all, 40 for one word,
    // 13 for two words and 0 for no hit. Cheaper queries get more repeats.
    const std::vector<Query> queries = {
        {"list_all", "", 3},
        {"search_one_word", corpus.topics[7], 10},
        {"search_two_words", corpus.topics[8] + " " + kPairWord, 10},
        {"search_no_hit", kMissingWord, 200},
    };

    Harness harness(harness_program, home);
    for (const auto& query : queries) {
        size_t count = 0;
        // The warm-up results of both sides are thrown away.
        harness.time_list(query.text, count);  // warm: the file in the page cache
        (void)time_sqlite(db_file, query.text, 1);
        std::vector<double> ours;
        for (int i = 0; i < query.repeats; ++i) ours.push_back(harness.time_list(query.text, count));
        const double mean_ours = std::accumulate(ours.begin(), ours.end(), 0.0) / ours.size();
        const double reference = time_sqlite(db_file, query.text, query.repeats);
        print(query.name + "_meetings", static_cast<double>(count), "meetings");
        print(query.name + "_harness", mean_ours * 1000, "ms");
        print(query.name + "_sqlite3_json", reference * 1000, "ms");
        // A ratio above 1 means the harness took longer than sqlite3 -json.
        print(query.name + "_ratio", mean_ours / reference, "x");
    }
    {
        double total = 0;
        constexpr int kRoundTrips = 200;
        // Round trips are averaged over 200 calls, since a single one is too short to time well.
        for (int i = 0; i < kRoundTrips; ++i) total += harness.time_round_trip();
        print("harness_round_trip", total / kRoundTrips * 1000, "ms");
    }
    return 0;
}

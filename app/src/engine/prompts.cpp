/*
 * Chooses the system and merge prompts by exact language code and cuts long transcripts into parts
 * for separate requests. split_transcript sends a transcript longer than kSingleRequestChars
 * through Packer, which splits at paragraph breaks, then line feeds, then spaces, and finally
 * between code points, going one level deeper only for a piece that alone exceeds the budget.
 * Pieces that fit are joined with their separator into the current part; when one does not fit,
 * the current part is closed first. Text lengths are counted in code points by char_count,
 * separators in bytes, since all of them are ASCII.
 */
#include "engine/prompts.hpp"

#include <array>

#include "common/utf8.hpp"

namespace pallorin {
namespace {

// The lines the default and English system prompts share.
#define PALLORIN_NOTES_SECTIONS                                         \
    "## Summary (3-5 sentences)\n"                                      \
    "## Action items (owner + task, \"Owner: \u2014\" if unknown)\n"     \
    "## Decisions\n"                                                    \
    "## Open questions\n"                                               \
    "Be faithful to the transcript. Do not invent names, dates, or numbers.\n"
// The text ends without punctuation so each prompt finishes the sentence its own way: a full stop
// in the default prompt, a clause about tasks and decisions in the English one.
#define PALLORIN_SPEAKER_MARKS                                                                                  \
    "Lines marked [mic] are whoever spoke into this computer's microphone. Lines marked [system] are audio "   \
    "playing on this PC, typically the other people on the call. Lines marked [speaker 1], [speaker 2] are "   \
    "distinct people on a mixed track. Keep those speakers distinct"
// The clause is joined by string-literal concatenation, so it has to be a literal.
#define PALLORIN_MERGE(language_clause)                                                          \
    "Merge these partial meeting notes into one note with the same sections. Write in " language_clause \
    ". Do not add facts that are not in the partial notes."

constexpr std::string_view kDefaultSystem =
    "You are a precise meeting-notes assistant. Given a raw transcript, output these sections, with every heading "
    "translated into the transcript's language:\n" PALLORIN_NOTES_SECTIONS PALLORIN_SPEAKER_MARKS ".\n"
    "Write the entire note, including headings, in the same language as the transcript. Do not switch to the app's "
    "interface language.";

constexpr std::string_view kEnglishSystem =
    "You are a precise meeting-notes assistant. Given a raw transcript, output:\n" PALLORIN_NOTES_SECTIONS
        PALLORIN_SPEAKER_MARKS " when attributing tasks and decisions.\n"
    "Respond entirely in English, the language that was spoken and transcribed.";

constexpr std::string_view kSpanishSystem =
    "Eres un asistente preciso de notas de reuni\u00f3n. A partir de una transcripci\u00f3n literal, escribe:\n"
    "## Resumen (3-5 frases)\n"
    "## Tareas (responsable + tarea, \"Responsable: \u2014\" si no se conoce)\n"
    "## Decisiones\n"
    "## Preguntas abiertas\n"
    "S\u00e9 fiel a la transcripci\u00f3n. No inventes nombres, fechas ni cifras.\n"
    "Las l\u00edneas marcadas [mic] son quien habla por el micr\u00f3fono de este equipo. Las marcadas [system] son el "
    "audio que sonaba en el PC, normalmente la otra parte de la llamada. Las marcadas [speaker 1], [speaker 2] son "
    "personas distintas en una pista mezclada. Distingue a esos hablantes al atribuir tareas y decisiones.\n"
    "Responde \u00edntegramente en espa\u00f1ol, el idioma en que se habl\u00f3 y se transcribi\u00f3.";

constexpr std::string_view kDefaultMerge = PALLORIN_MERGE("the same language as the partial notes");
constexpr std::string_view kEnglishMerge = PALLORIN_MERGE("English, the language of the transcript");
constexpr std::string_view kSpanishMerge =
    "Une estas notas parciales en una sola nota con las mismas secciones. Escribe en espa\u00f1ol, el idioma de la "
    "transcripci\u00f3n. No a\u00f1adas hechos que no est\u00e9n en las notas parciales.";

#undef PALLORIN_NOTES_SECTIONS
#undef PALLORIN_SPEAKER_MARKS
#undef PALLORIN_MERGE

// A too-long text is cut at these separators in turn; past the last one, between characters.
constexpr std::array<std::string_view, 3> kCutSeparators{kParagraphSeparator, "\n", " "};

// At least one piece always comes back: text without the separator comes back whole, and a
// trailing separator leaves an empty last piece. Example: "a\n\nb" split at "\n\n" gives "a" and
// "b".
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto found = text.find(separator);
        if (found == std::string_view::npos) break;
        pieces.push_back(text.substr(0, found));
        text.remove_prefix(found + separator.size());
    }
    pieces.push_back(text);
    return pieces;
}

// Packs text into parts of at most `budget` characters (the separator being appended is not
// counted). The parts are appended to `closed`, except the last, which is left in `current` so
// that what follows can join it.
class Packer {
public:
    Packer(std::vector<std::string>& closed, std::size_t budget) : closed_(closed), budget_(budget) {}

    // level indexes kCutSeparators; once it reaches the array's size, the text is cut between code
    // points instead.
    void pack(std::string_view text, std::size_t level) {
        if (level == kCutSeparators.size()) {
            cut_characters(text);
            return;
        }
        const std::string_view separator = kCutSeparators[level];
        const std::size_t separator_chars = separator.size();  // all ASCII
        for (std::string_view piece : split_at(text, separator)) {
            std::size_t chars = char_count(piece);
            // Example with budget 10 and current "hello" (5): piece "abc" (3) passes 5 + 3 <= 10
            // and makes "hello\n\nabc" with current_chars_ 10, so a part can exceed the budget by
            // its separators.
            if (current_chars_ + chars <= budget_) {
                // The separator being added is not counted against the budget.
                if (!current_.empty()) {
                    current_.append(separator);
                    current_chars_ += separator_chars;
                }
                current_.append(piece);
                current_chars_ += chars;
                continue;
            }
            // A piece that does not fit closes the current part first, so parts keep the order of
            // the text.
            close();
            if (chars <= budget_) {
                current_.assign(piece);
                current_chars_ = chars;
            } else {
                // A piece longer than the budget is split again with the next separator; its tail
                // stays in current_ with its count, so the following pieces can still join it.
                pack(piece, level + 1);
            }
        }
    }

    // Called once more after pack so that the last part is kept; an empty current part is never
    // pushed.
    void close() {
        if (current_.empty()) return;
        closed_.push_back(std::move(current_));
        current_.clear();
        current_chars_ = 0;
    }

private:
    void cut_characters(std::string_view text) {
        std::size_t pos = 0;
        std::size_t start = 0;
        std::size_t chars = 0;
        while (pos < text.size()) {
            next_code_point(text, pos);
            // next_code_point moves pos past one code point, and each full run of budget code
            // points becomes its own part. Example: budget 3 and "abcdefg" close "abc" and "def"
            // and leave "g" as the current part.
            if (++chars == budget_) {
                closed_.emplace_back(text.substr(start, pos - start));
                start = pos;
                chars = 0;
            }
        }
        current_.assign(text.substr(start));
        current_chars_ = chars;
    }

    std::vector<std::string>& closed_;
    const std::size_t budget_;
    std::string current_;
    std::size_t current_chars_ = 0;
};

}  // namespace

std::string_view notes_system_prompt(std::string_view language) {
    // The match is exact and case-sensitive: "EN" or "en-US" gets the default prompt, which tells
    // the model to keep the transcript's language.
    if (language == "en") return kEnglishSystem;
    if (language == "es") return kSpanishSystem;
    return kDefaultSystem;
}

std::string_view merge_prompt(std::string_view language) {
    if (language == "en") return kEnglishMerge;
    if (language == "es") return kSpanishMerge;
    return kDefaultMerge;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        // ASCII bytes take the quick path; any other byte lets next_code_point advance pos, and
        // each step counts one.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
        } else {
            next_code_point(text, pos);
        }
    }
    return count;
}

std::vector<std::string> split_transcript(std::string_view transcript) {
    // A transcript of at most 24000 characters is one part, even when it is empty.
    if (char_count(transcript) <= kSingleRequestChars) return {std::string(transcript)};
    std::vector<std::string> parts;
    Packer packer(parts, kPartBudgetChars);
    packer.pack(transcript, 0);
    packer.close();
    if (parts.empty()) parts.emplace_back(transcript);
    return parts;
}

std::string part_prompt(std::size_t number, std::size_t count, std::string_view text) {
    std::string prompt = "This is part " + std::to_string(number) + " of " + std::to_string(count) + " of one meeting.";
    prompt.append(kParagraphSeparator);
    prompt.append(text);
    return prompt;
}

std::string merge_request_prompt(std::string_view language, const std::vector<std::string>& partial_notes) {
    std::string prompt(merge_prompt(language));
    prompt.append(kParagraphSeparator);
    for (std::size_t i = 0; i < partial_notes.size(); ++i) {
        // The separator goes only between notes, so a single partial note is appended without it.
        if (i > 0) prompt.append(kPartialNotesSeparator);
        prompt.append(partial_notes[i]);
    }
    return prompt;
}

}  // namespace pallorin

#pragma once
// The notes prompts exactly as the notes writer must send them, line by line, and the pieces
// for writing an expected request body out by hand.

#include <array>
#include <string>
#include <string_view>

namespace pallorin::test {

inline constexpr std::array<std::string_view, 8> kDefaultSystemLines{
    "You are a precise meeting-notes assistant. Given a raw transcript, output these sections, with every heading translated into the transcript's language:",
    "## Summary (3-5 sentences)",
    "## Action items (owner + task, \"Owner: —\" if unknown)",
    "## Decisions",
    "## Open questions",
    "Be faithful to the transcript. Do not invent names, dates, or numbers.",
    "Lines marked [mic] are whoever spoke into this computer's microphone. Lines marked [system] are audio playing on this PC, typically the other people on the call. Lines marked [speaker 1], [speaker 2] are distinct people on a mixed track. Keep those speakers distinct.",
    "Write the entire note, including headings, in the same language as the transcript. Do not switch to the app's interface language.",
};
inline constexpr std::array<std::string_view, 8> kEnglishSystemLines{
    "You are a precise meeting-notes assistant. Given a raw transcript, output:",
    "## Summary (3-5 sentences)",
    "## Action items (owner + task, \"Owner: —\" if unknown)",
    "## Decisions",
    "## Open questions",
    "Be faithful to the transcript. Do not invent names, dates, or numbers.",
    "Lines marked [mic] are whoever spoke into this computer's microphone. Lines marked [system] are audio playing on this PC, typically the other people on the call. Lines marked [speaker 1], [speaker 2] are distinct people on a mixed track. Keep those speakers distinct when attributing tasks and decisions.",
    "Respond entirely in English, the language that was spoken and transcribed.",
};
inline constexpr std::array<std::string_view, 8> kSpanishSystemLines{
    "Eres un asistente preciso de notas de reunión. A partir de una transcripción literal, escribe:",
    "## Resumen (3-5 frases)",
    "## Tareas (responsable + tarea, \"Responsable: —\" si no se conoce)",
    "## Decisiones",
    "## Preguntas abiertas",
    "Sé fiel a la transcripción. No inventes nombres, fechas ni cifras.",
    "Las líneas marcadas [mic] son quien habla por el micrófono de este equipo. Las marcadas [system] son el audio que sonaba en el PC, normalmente la otra parte de la llamada. Las marcadas [speaker 1], [speaker 2] son personas distintas en una pista mezclada. Distingue a esos hablantes al atribuir tareas y decisiones.",
    "Responde íntegramente en español, el idioma en que se habló y se transcribió.",
};
inline constexpr std::string_view kDefaultMerge =
    "Merge these partial meeting notes into one note with the same sections. Write in the same language as the partial notes. Do not add facts that are not in the partial notes.";
inline constexpr std::string_view kEnglishMerge =
    "Merge these partial meeting notes into one note with the same sections. Write in English, the language of the transcript. Do not add facts that are not in the partial notes.";
inline constexpr std::string_view kSpanishMerge =
    "Une estas notas parciales en una sola nota con las mismas secciones. Escribe en español, el idioma de la transcripción. No añadas hechos que no estén en las notas parciales.";

// The lines of one prompt joined by single line feeds, none after the last.
template <std::size_t N>
std::string joined_lines(const std::array<std::string_view, N>& lines) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) text.append(i == 0 ? "" : "\n").append(lines[i]);
    return text;
}

// A JSON string as a compact writer puts it: quotes, backslashes and line feeds escaped, every
// other character (these texts hold no other control character) as it is.
inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// A generation request for the notes model, keys in ascending order.
inline std::string notes_request_body(std::string_view system, std::string_view prompt) {
    return R"({"model":"notes-model","options":{"num_ctx":8192,"temperature":0.2},"prompt":)" + json_string(prompt) +
           R"(,"stream":true,"system":)" + json_string(system) + "}";
}

}  // namespace pallorin::test

#pragma once
// The text rules that clean whisper-cli's timed segments: cleaning one text, normalising text for
// comparison, recognising noise, dropping noise, joining a speaker's adjacent pieces, dropping
// short phrases that repeat, ordering two tracks, and rendering the stored transcript. Pure
// functions, each linear in the total text length.

#include <string>
#include <string_view>
#include <vector>

#include "core/library.hpp"

namespace pallorin {

// Trimmed, then without its leading run of '>' (whisper's speaker-turn marks), trimmed again.
std::string clean_segment_text(std::string_view text);

// Accents of the Latin-1 vowels, ç and ñ folded, letters and numbers lower-cased, everything else
// but white space dropped, words joined by single spaces. For comparison only, never stored.
std::string normalize_text(std::string_view text);

// Bracketed tags, filler phrases ("Thanks for watching!"), language announcements and text
// without letters or digits.
bool is_noise_text(std::string_view text);

std::vector<Segment> drop_noise_segments(std::vector<Segment> segments);

// Drops blank segments and joins each segment into the previous kept one of exactly the same
// speaker when it starts at most 2500 ms after that one ends.
std::vector<Segment> merge_segments(std::vector<Segment> segments);

// Drops every segment whose (speaker, normalised text) occurs 3 or more times when that text
// has at most 4 words.
std::vector<Segment> drop_repeated_segments(std::vector<Segment> segments);

// Stable by start; at equal starts the microphone's segment comes first.
void sort_segments(std::vector<Segment>& segments);

// Lines "[mic] …", "[system] …", "[speaker N] …" joined by "\n" when any segment has a speaker,
// else the texts joined by spaces.
std::string labelled_transcript(const std::vector<Segment>& segments);

}  // namespace pallorin

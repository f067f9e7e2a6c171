// Times the segment rules the way a two-track transcription applies them, on 100,000 segments
// shaped like whisper-cli's output: short sentences, speaker marks, noise tags, filler phrases,
// repeated short answers, accents and hyphen splits. Goal: under 150 ms for the whole chain.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "whisper/segments.hpp"

namespace {

using pallorin::Segment;

// Split evenly into two tracks of 50,000 segments each, one per source.
constexpr std::size_t kSegments = 100000;
// An odd count, so after sorting the median is a single value: times[3] of the seven.
constexpr int kRounds = 7;
// A fixed seed, so every run of the benchmark times the same segments.
constexpr std::uint32_t kSeed = 424242;
constexpr double kGoalMs = 150.0;

const std::vector<std::string> kTexts = {
    " So the plan for next week is to finish the migration.",
    ">> I think we should talk to the design team first.",
    "[BLANK_AUDIO]",
    " Thank you.",
    " Okay.",
    " Yeah.",
    " The numbers from the last quarter look better than expected, honestly.",
    " ¿Podemos revisar el presupuesto de marketing mañana?",
    " Sí, claro.",
    " (upbeat music)",
    " inter-",
    " national shipping is the bigger problem.",
    "  Let's   move on to the next item   on the agenda. ",
    " Thanks for watching!",
    " Did everyone get the invite for Thursday?",
    " Über die Änderungen sprechen wir später.",
    " ...",
    " (speaking in foreign language)",
    " Right, right.",
    " I'll send the notes after the call.",
};

// Each segment starts 0 to 3999 after the previous end and lasts 500 to 4499, so segments never
// overlap and their starts always rise. For example, clock 0 and draws 1234 and 100 give start
// 1234 and end 1834, which becomes the next clock. The speaker is left empty.
std::vector<Segment> make_track(std::mt19937& random, std::size_t count) {
    std::vector<Segment> segments;
    segments.reserve(count);
    std::uint64_t clock = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t start = clock + random() % 4000;
        const std::uint64_t end = start + 500 + random() % 4000;
        segments.push_back(Segment{start, end, kTexts[random() % kTexts.size()], ""});
        clock = end;
    }
    return segments;
}

struct Timing {
    double total_ms = 0;
    std::size_t kept = 0;
    std::size_t transcript_bytes = 0;
};

// The tracks are taken by value, so each round cleans a fresh copy. The copy is made at the call,
// before the timer starts, so its cost stays out of the timing.
Timing run_chain(std::vector<std::vector<Segment>> tracks) {
    const auto started = std::chrono::steady_clock::now();
    // Track t gets labels[t], so the first track is marked mic and the second system.
    const char* labels[] = {"mic", "system"};
    std::vector<Segment> combined;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        // As read from whisper-cli's JSON, then cleaned per run.
        for (Segment& s : tracks[t]) s.text = pallorin::clean_segment_text(s.text);
        // Noise segments are dropped before merging, so a noise tag is not merged into the speech
        // around it.
        std::vector<Segment> run = pallorin::merge_segments(pallorin::drop_noise_segments(std::move(tracks[t])));
        for (Segment& s : run) {
            // Text is cleaned again after merging; segments left empty or found to be noise are
            // skipped.
            s.text = pallorin::clean_segment_text(s.text);
            if (s.text.empty() || pallorin::is_noise_text(s.text)) continue;
            s.speaker = labels[t];
            combined.push_back(std::move(s));
        }
    }
    // Repeats are dropped across both tracks before sorting interleaves them by time.
    combined = pallorin::drop_repeated_segments(std::move(combined));
    pallorin::sort_segments(combined);
    combined = pallorin::merge_segments(std::move(combined));
    combined = pallorin::merge_segments(std::move(combined));
    // The transcript is built inside the timed window, so its cost counts toward the goal.
    const std::string transcript = pallorin::labelled_transcript(combined);
    const auto finished = std::chrono::steady_clock::now();
    return Timing{std::chrono::duration<double, std::milli>(finished - started).count(), combined.size(),
                  transcript.size()};
}

}  // namespace

int main() {
    std::mt19937 random(kSeed);
    std::vector<std::vector<Segment>> tracks = {make_track(random, kSegments / 2), make_track(random, kSegments / 2)};

    std::vector<double> times;
    // Holds the final round's figures for the counts printed below.
    Timing last;
    for (int round = 0; round < kRounds; ++round) {
        last = run_chain(tracks);
        times.push_back(last.total_ms);
    }
    std::ranges::sort(times);
    std::printf("segments_cleaning_chain_100k_median: %.1f ms\n", times[times.size() / 2]);
    std::printf("segments_cleaning_chain_100k_best: %.1f ms\n", times.front());
    std::printf("segments_cleaning_chain_goal: %.0f ms\n", kGoalMs);
    std::printf("segments_kept_after_cleaning: %zu segments\n", last.kept);
    std::printf("segments_transcript_size: %zu bytes\n", last.transcript_bytes);
    return 0;
}

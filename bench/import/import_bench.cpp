// One measured conversion per process, so each peak RSS belongs to one conversion:
//   pallorin-import-bench convert <source> <destination>
//       convert_audio as an import runs it (the route follows PATH and PALLORIN_FFMPEG);
//   pallorin-import-bench program <ffmpeg> <source> <destination>
//       the ffmpeg program alone, with the arguments the FFmpeg route gives it.
// Prints "<wall seconds> <own peak KiB> <children's peak KiB> <duration ms>".

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "import/audio_import.hpp"
#include "platform/process.hpp"

namespace {

using namespace pallorin;

long peak_kib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

int usage() {
    std::fputs(
        "usage: pallorin-import-bench convert <source> <destination>\n"
        "       pallorin-import-bench program <ffmpeg> <source> <destination>\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    const auto started = std::chrono::steady_clock::now();
    long long duration_ms = -1;

    if (mode == "convert" && argc == 4) {
        auto converted = convert_audio(argv[2], argv[3]);
        if (!converted) {
            std::fprintf(stderr, "%s\n", converted.error().c_str());
            return 1;
        }
        duration_ms = static_cast<long long>(*converted);
    } else if (mode == "program" && argc == 5) {
        SpawnOptions options;
        options.argv = {argv[2],
                        "-nostdin",
                        "-y",
                        "-protocol_whitelist",
                        "file",
                        "-i",
                        std::string("file:") + argv[3],
                        "-ac",
                        "1",
                        "-ar",
                        "16000",
                        "-sample_fmt",
                        "s16",
                        std::string("file:") + argv[4]};
        auto run = run_to_end(options);
        if (!run || !run->exited_ok()) {
            std::fputs("ffmpeg failed\n", stderr);
            return 1;
        }
    } else {
        return usage();
    }

    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    std::printf("%.3f %ld %ld %lld\n", wall.count(), peak_kib(RUSAGE_SELF), peak_kib(RUSAGE_CHILDREN), duration_ms);
    return 0;
}

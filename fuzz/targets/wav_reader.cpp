// The WAV reader over any file: a recording cut short, an import, a file from outside.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/wav_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader opens a path: the input becomes a file that lives only in memory.
    static const int fd = ::memfd_create("wav-input", 0);
    if (fd < 0) std::abort();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    auto reader = pallorin::WavReader::open(path);
    if (!reader) return 0;
    std::vector<std::int16_t> samples(4096);
    std::uint64_t total = 0;
    while (true) {
        auto got = reader->read_i16(samples);
        if (!got || *got == 0) break;
        total += *got;
        if (total > reader->sample_count()) std::abort();
    }
    if (total > size) std::abort();  // never more samples than bytes
    return 0;
}

#pragma once
// Tiny WAV files built byte by byte, so a test can hold exactly the oddity it is about.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/testing/temp_folder.hpp"

namespace pallorin::test {

inline void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

inline std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(get_u16(bytes, at)) | (static_cast<std::uint32_t>(get_u16(bytes, at + 2)) << 16);
}

// The body of a "fmt " chunk; block align and byte rate follow from the other fields.
inline std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    std::string body;
    const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    put_u16(body, tag);
    put_u16(body, channels);
    put_u32(body, rate);
    put_u32(body, rate * align);
    put_u16(body, align);
    put_u16(body, bits);
    return body;
}

// WAVE_FORMAT_EXTENSIBLE with the given sub-format tag (1 PCM, 3 float).
inline std::string extensible_fmt_body(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t rate,
                                       std::uint16_t bits) {
    std::string body = fmt_body(0xFFFE, channels, rate, bits);
    put_u16(body, 22);    // extra bytes
    put_u16(body, bits);  // valid bits
    put_u32(body, 0);     // channel mask
    put_u16(body, sub_tag);
    body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return body;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (const std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

struct Chunk {
    std::string id;
    std::string body;
    std::optional<std::uint32_t> declared_size{};  // the size field when it must lie
    bool pad = true;                                // the pad byte after an odd-sized body
};

inline std::string riff(const std::vector<Chunk>& chunks, std::optional<std::uint32_t> riff_size = {}) {
    std::string inner = "WAVE";
    for (const Chunk& c : chunks) {
        inner += c.id;
        put_u32(inner, c.declared_size.value_or(static_cast<std::uint32_t>(c.body.size())));
        inner += c.body;
        if (c.pad && c.body.size() % 2 == 1) inner.push_back('\0');
    }
    std::string out = "RIFF";
    put_u32(out, riff_size.value_or(static_cast<std::uint32_t>(inner.size())));
    return out + inner;
}

// The usual file: "fmt " then "data".
inline std::string simple_wav(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    return riff({{"fmt ", fmt_body(1, channels, rate, 16)}, {"data", pcm16(samples)}});
}

// A temporary folder that also writes the small files a test needs.
class TempFolder : public pallorin::test_support::TempFolder {
public:
    TempFolder() : pallorin::test_support::TempFolder("pallorin-whisper-test") {}

    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const auto file = path() / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
};

inline std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pallorin::test

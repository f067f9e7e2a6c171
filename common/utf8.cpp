/*
 * Validates, decodes and re-encodes UTF-8 around one table, classify_lead, which gives each lead
 * byte its count of continuation bytes and the bounds of the first one. decode_one walks that
 * table for a single character and serves both next_code_point and utf8_lossy. Utf8Validator keeps
 * the same walk's position in its fields, so a character may be split across feed calls.
 * is_valid_utf8 is one feed followed by finish.
 */
#include "common/utf8.hpp"

namespace pallorin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct LeadByte {
    int continuation = -1;  // -1: not a lead byte
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t bits = 0;
};

// The ranges of well-formed UTF-8: the first continuation byte's bounds depend on the lead byte,
// which is what rules out overlong forms, surrogates and values above U+10FFFF.
LeadByte classify_lead(unsigned char b) {
    if (b < 0x80) return {0, 0x80, 0xBF, b};
    // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only start overlong two-byte
    // forms, so the default, with continuation -1, marks them as no lead.
    if (b < 0xC2) return {};
    if (b < 0xE0) return {1, 0x80, 0xBF, static_cast<char32_t>(b & 0x1F)};
    if (b == 0xE0) return {2, 0xA0, 0xBF, static_cast<char32_t>(b & 0x0F)};
    if (b == 0xED) return {2, 0x80, 0x9F, static_cast<char32_t>(b & 0x0F)};
    if (b < 0xF0) return {2, 0x80, 0xBF, static_cast<char32_t>(b & 0x0F)};
    if (b == 0xF0) return {3, 0x90, 0xBF, static_cast<char32_t>(b & 0x07)};
    if (b < 0xF4) return {3, 0x80, 0xBF, static_cast<char32_t>(b & 0x07)};
    if (b == 0xF4) return {3, 0x80, 0x8F, static_cast<char32_t>(b & 0x07)};
    return {};
}

// Decodes one character; ok is false for an ill-formed subsequence, which is consumed whole.
char32_t decode_one(std::string_view bytes, std::size_t& pos, bool& ok) {
    ok = false;
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    // The lead byte is always consumed, so every call moves pos forward by at least one byte and a
    // caller's loop cannot stall.
    ++pos;
    const LeadByte info = classify_lead(lead);
    if (info.continuation < 0) return kReplacement;
    char32_t value = info.bits;
    unsigned char lower = info.lower;
    unsigned char upper = info.upper;
    for (int i = 0; i < info.continuation; ++i) {
        if (pos >= bytes.size()) return kReplacement;
        const auto b = static_cast<unsigned char>(bytes[pos]);
        // A byte out of range is left unconsumed, since it may begin the next character: E0 80
        // gives U+FFFD for E0 alone, then another U+FFFD for 80.
        if (b < lower || b > upper) return kReplacement;
        // Six payload bits per byte: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
        value = (value << 6) | (b & 0x3F);
        ++pos;
        // Only the first continuation byte has bounds set by the lead; the rest may be any of 80
        // to BF.
        lower = 0x80;
        upper = 0xBF;
    }
    ok = true;
    return value;
}

}  // namespace

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
    bool ok = false;
    return decode_one(bytes, pos, ok);
}

bool is_valid_utf8(std::string_view bytes) {
    Utf8Validator validator;
    return validator.feed(bytes) && validator.finish();
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        bool ok = false;
        decode_one(bytes, pos, ok);
        if (ok) {
            out.append(bytes.substr(start, pos - start));
            continue;
        }
        // Each ill-formed subsequence, whatever its length, becomes the three bytes EF BF BD.
        append_utf8(out, kReplacement);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD;
    // 0x20AC becomes E2 82 AC.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool Utf8Validator::feed(std::string_view bytes) {
    if (!valid_) return false;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // A character begun in an earlier feed continues here, checked against the bounds its lead
        // byte set.
        if (needed_ > 0) {
            if (b < lower_ || b > upper_) {
                valid_ = false;
                return false;
            }
            --needed_;
            lower_ = 0x80;
            upper_ = 0xBF;
            continue;
        }
        if (b < 0x80) continue;
        const LeadByte info = classify_lead(b);
        if (info.continuation < 0) {
            valid_ = false;
            return false;
        }
        needed_ = info.continuation;
        lower_ = info.lower;
        upper_ = info.upper;
    }
    return true;
}

}  // namespace pallorin

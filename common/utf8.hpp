#pragma once
// UTF-8 checks and lossy decoding for text that comes from outside (pipes, files, the sound server).

#include <cstddef>
#include <string>
#include <string_view>

namespace pallorin {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// Decodes the code point that starts at bytes[pos] and moves pos past it. Ill-formed input gives
// U+FFFD and moves past its maximal ill-formed subsequence (at least one byte).
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Checks UTF-8 that arrives in pieces whose borders may fall inside a character.
class Utf8Validator {
public:
    // False once any byte so far cannot be part of well-formed UTF-8.
    bool feed(std::string_view bytes);
    // True when everything fed is well-formed and no character is left unfinished.
    bool finish() const { return valid_ && needed_ == 0; }
    void reset() { *this = Utf8Validator{}; }

private:
    bool valid_ = true;
    int needed_ = 0;             // continuation bytes still expected
    unsigned char lower_ = 0x80;  // bounds for the next continuation byte
    unsigned char upper_ = 0xBF;
};

}  // namespace pallorin

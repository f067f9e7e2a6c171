#pragma once
// Reads command lines from a descriptor through an 8192-byte buffer.

#include <cstddef>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace pallorin {

class LineReader {
public:
    // A line longer than this (its line end included) is read to its end but not kept; it can never be a command the
    // host sends, and holding it could exhaust memory.
    static constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

    enum class Status { Line, End, ReadError, InvalidUtf8, TooLong };

    struct Result {
        Status status = Status::End;
        std::string line;   // with Line: the bytes without the final "\n" (and a "\r" before it)
        int error = 0;      // with ReadError: the errno value
    };

    explicit LineReader(int fd) : fd_(fd) { buffer_.resize(kBufferBytes); }

    Result next();

private:
    static constexpr std::size_t kBufferBytes = 8192;

    // Refills the buffer; false at the end of input or on an error (stored in error_).
    bool fill();

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    int error_ = 0;
};

}  // namespace pallorin

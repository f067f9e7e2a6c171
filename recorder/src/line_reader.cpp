/*
 * Splits a descriptor's bytes into lines. next takes bytes from the buffer and calls fill whenever
 * the buffer is drained, checking UTF-8 across all pieces of a line. Bytes after a line end stay
 * in begin_..end_ for the next call.
 */
#include "line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace pallorin {

bool LineReader::fill() {
    while (true) {
        // Each read overwrites the whole buffer; this is safe only because fill is called once
        // begin_ has reached end_.
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
    }
}

LineReader::Result LineReader::next() {
    Result result;
    Utf8Validator validator;
    bool any = false;
    bool too_long = false;
    bool ended_with_newline = false;
    while (true) {
        if (begin_ == end_) {
            // Cleared so that a clean end of input (fill false, error 0) can be told apart from a
            // read error.
            error_ = 0;
            if (!fill()) {
                if (error_ != 0) {
                    result.status = Status::ReadError;
                    result.error = error_;
                    result.line.clear();
                    return result;
                }
                // End of input: a last line without "\n" is still returned below.
                break;
            }
        }
        const std::string_view available(buffer_.data() + begin_, end_ - begin_);
        const std::size_t newline = available.find('\n');
        const std::string_view piece =
            newline == std::string_view::npos ? available : available.substr(0, newline + 1);
        begin_ += piece.size();
        any = true;
        validator.feed(piece);
        if (!too_long) {
            // Once the kept bytes would pass the limit, the text is dropped and its memory freed,
            // but reading goes on to the line end so the next call starts on a fresh line.
            if (result.line.size() + piece.size() > kMaxLineBytes) {
                too_long = true;
                result.line.clear();
                result.line.shrink_to_fit();
            } else {
                result.line.append(piece);
            }
        }
        if (newline != std::string_view::npos) {
            ended_with_newline = true;
            break;
        }
    }
    if (!any) {
        result.status = Status::End;
        return result;
    }
    // Validity covers the whole line, including unkept bytes, and is checked before length, so an
    // overlong line with bad UTF-8 reports InvalidUtf8.
    if (!validator.finish()) {
        result.status = Status::InvalidUtf8;
        result.line.clear();
        return result;
    }
    if (too_long) {
        result.status = Status::TooLong;
        return result;
    }
    if (ended_with_newline) {
        // Only a line that ended in "\n" loses its end; for example "ping\r\n" becomes "ping", and
        // a bare "\n" gives an empty Line.
        result.line.pop_back();
        if (!result.line.empty() && result.line.back() == '\r') result.line.pop_back();
    }
    result.status = Status::Line;
    return result;
}

}  // namespace pallorin

#pragma once
// Cuts a streamed answer into lines as its pieces arrive: a line ends at "\n" and loses one
// final "\r". Lines reach the callback as soon as they are complete. A line may not grow past a
// given length: an answer that never ends its line would otherwise take all memory.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pallorin {

class LineReader {
public:
    // Answers false to stop: no later line is handed on.
    using LineFn = std::function<bool(std::string_view line)>;

    LineReader(std::size_t max_line_bytes, LineFn on_line)
        : max_line_bytes_(max_line_bytes), on_line_(std::move(on_line)) {}

    // False once the callback asked to stop or a line grew too long.
    bool feed(std::string_view piece) {
        while (!stopped_) {
            auto end = piece.find('\n');
            const std::size_t line_bytes = pending_.size() + (end == std::string_view::npos ? piece.size() : end);
            if (line_bytes > max_line_bytes_) {
                stopped_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
                break;
            }
            if (end == std::string_view::npos) {
                pending_.append(piece);
                return true;
            }
            if (pending_.empty()) {
                deliver(piece.substr(0, end));
            } else {
                pending_.append(piece.substr(0, end));
                std::string line = std::move(pending_);
                pending_.clear();
                deliver(line);
            }
            piece.remove_prefix(end + 1);
        }
        return false;
    }

    // Hands on the last line when the stream ended without a line feed after it.
    void finish() {
        if (stopped_ || pending_.empty()) return;
        std::string line = std::move(pending_);
        pending_.clear();
        deliver(line);
    }

private:
    void deliver(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!on_line_(line)) stopped_ = true;
    }

    const std::size_t max_line_bytes_;
    LineFn on_line_;
    std::string pending_;
    bool stopped_ = false;
};

}  // namespace pallorin

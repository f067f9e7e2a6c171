#pragma once
// Cuts a streamed answer into lines as its pieces arrive: a line ends at "\n" and loses one
// final "\r". Lines reach the callback as soon as they are complete.

#include <functional>
#include <string>
#include <string_view>

namespace pallorin {

class LineReader {
public:
    // Answers false to stop: no later line is handed on.
    using LineFn = std::function<bool(std::string_view line)>;

    explicit LineReader(LineFn on_line) : on_line_(std::move(on_line)) {}

    // False once the callback asked to stop.
    bool feed(std::string_view piece) {
        while (!stopped_) {
            auto end = piece.find('\n');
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

    LineFn on_line_;
    std::string pending_;
    bool stopped_ = false;
};

}  // namespace pallorin

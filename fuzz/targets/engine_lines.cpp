// The engine's streamed answers, in pieces of any size: the first byte picks a generation or a
// pull and the size of the pieces the rest arrives in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/engine_streams.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool pull = (data[0] & 1) != 0;
    const std::size_t piece = 1 + (data[0] >> 1);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    auto feed_all = [&](auto& stream) {
        while (!rest.empty()) {
            const std::size_t take = std::min(piece, rest.size());
            if (!stream.feed(rest.substr(0, take))) break;
            rest.remove_prefix(take);
        }
        stream.finish();
    };

    if (pull) {
        bool after_done = false;
        pallorin::PullStream stream([&](const pallorin::PullProgress& progress) {
            // Nothing is reported once the success line has been read.
            if (after_done) std::abort();
            after_done = progress.done;
        });
        feed_all(stream);
        if (stream.done() && stream.failure()) std::abort();
        return 0;
    }

    std::string pieces;
    pallorin::GenerationStream stream([&](const std::string& text) {
        if (text.empty()) std::abort();
        pieces += text;
    });
    feed_all(stream);
    // The result is exactly the pieces handed on, in order.
    if (stream.result() != pieces) std::abort();
    if (stream.done() && stream.failure()) std::abort();
    return 0;
}

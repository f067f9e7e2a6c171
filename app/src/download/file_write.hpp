#pragma once
// Writing a received piece to the temporary file, with the system's text on failure.

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <span>
#include <string>

#include "common/os_error.hpp"

namespace pallorin {

inline std::expected<void, std::string> write_piece(int fd, std::span<const char> piece) {
    while (!piece.empty()) {
        ssize_t written = ::write(fd, piece.data(), piece.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        piece = piece.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace pallorin

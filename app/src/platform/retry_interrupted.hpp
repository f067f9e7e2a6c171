#pragma once
// System calls that a signal may cut short.

#include <cerrno>

namespace pallorin {

// Runs the call again for as long as it fails with EINTR; its last result, errno as it left it.
template <class Call>
auto retry_interrupted(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace pallorin

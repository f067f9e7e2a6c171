#include "core/app_state.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace pallorin {
namespace {

constexpr std::size_t kCoresPerHeavyRun = 4;

// The cores the scheduler lets this process run on (a container or `taskset` may give it fewer
// than the machine has); the machine's count when that cannot be read.
std::size_t usable_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<std::size_t>(CPU_COUNT(&allowed));
    return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t heavy_program_limit() { return std::max<std::size_t>(1, usable_cores() / kCoresPerHeavyRun); }

}  // namespace pallorin

#pragma once
// Running an outside program to its end while holding no more of what it prints than a bound.

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/process.hpp"

namespace pallorin {

// Runs the child to its end, reading both piped output streams together with poll. Once more
// than `cap` bytes of the two together would be held, the child is killed (its whole group when
// it leads one), reaped, and nothing stands for its output. The error is the start's or the
// wait's system text. A stop requested on `stop` kills the child the same way; what it printed
// until then is answered as its output.
std::expected<std::optional<RunOutput>, std::string> run_with_output_cap(const SpawnOptions& options,
                                                                         std::size_t cap,
                                                                         std::stop_token stop = {});

}  // namespace pallorin

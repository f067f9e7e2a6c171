#include "platform/opener.hpp"

#include <thread>

#include "platform/process.hpp"

namespace pallorin {
namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

std::expected<void, std::string> open_with_system(const std::string& path) {
    auto opener = find_in_path(kOpener);
    if (!opener) return std::unexpected(std::string("Couldn't find ") + kOpener + " to open " + path + ".");
    // The opener may run the file manager itself, in the foreground, and hand our pipes on to
    // it: nothing of it is waited for or read. Its standard streams go to /dev/null.
    SpawnOptions options;
    options.argv = {opener->string(), path};
    auto started = ChildProcess::spawn(options);
    if (!started) return std::unexpected(started.error());
    // Reaped on a thread of its own whenever it ends; a child nobody reaps stays a zombie.
    try {
        std::thread([child = std::move(*started)]() mutable { (void)child.wait(); }).detach();
    } catch (...) {
        // Without a thread it is left to end with this process.
    }
    return {};
}

}  // namespace pallorin

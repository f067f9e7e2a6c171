#include "shell/page_channel.hpp"

#include <webkit2/webkit2.h>

#include "shell/bridge_script.hpp"

namespace pallorin {
namespace {

// A batch holds small messages together up to this size; a larger message goes alone. The
// pieces of a long listing then each reach the page on their own, and the page reads one while
// the next is on its way, instead of all of them at once.
constexpr size_t kBatchBytes = 256 << 10;
// The room kept for the next script: enough for a listing's piece; a rare longer answer's is
// given back.
constexpr size_t kKeptScriptRoom = 1 << 20;

}  // namespace

void PageChannel::post(std::string message_json) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message_json));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain_on_main, this, nullptr);
}

void PageChannel::attach(WebKitWebView* view) { view_ = view; }

int PageChannel::drain_on_main(void* self) {
    return static_cast<PageChannel*>(self)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool PageChannel::drain() {
    std::deque<std::string> batch;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        size_t bytes = 0;
        while (!queue_.empty() && (batch.empty() || bytes + queue_.front().size() <= kBatchBytes)) {
            bytes += queue_.front().size();
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        more = !queue_.empty();
        drain_scheduled_ = more;
    }
    if (view_ == nullptr || batch.empty()) return more;
    // One script per batch: WebKit runs scripts in the order they are handed over, and copies
    // each before the call returns, so the same block holds the next one.
    write_delivery_script(batch, script_);
    webkit_web_view_evaluate_javascript(view_, script_.data(), static_cast<gssize>(script_.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    if (script_.capacity() > kKeptScriptRoom) std::string().swap(script_);
    return more;
}

}  // namespace pallorin

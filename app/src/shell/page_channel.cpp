/*
 * Queues messages from any thread and hands them to the web view on the main loop, one script per
 * batch.
 */
#include "shell/page_channel.hpp"

#include <webkit2/webkit2.h>

#include "shell/bridge_script.hpp"

namespace pallorin {

void PageChannel::post(std::string message_json) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message_json));
    // Only the first post since the last drain schedules one; later posts join the same batch.
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::drain_on_main, this, nullptr);
}

void PageChannel::attach(WebKitWebView* view) { view_ = view; }

int PageChannel::drain_on_main(void* self) {
    static_cast<PageChannel*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void PageChannel::drain() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        // Swapping under the lock empties the queue at once, so a post made while this batch is
        // evaluated schedules a fresh drain.
        batch.swap(queue_);
        drain_scheduled_ = false;
    }
    // Without a view the batch is dropped.
    if (view_ == nullptr || batch.empty()) return;
    // One script per batch: WebKit runs scripts in the order they are handed over.
    const std::string script = delivery_script(batch);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace pallorin

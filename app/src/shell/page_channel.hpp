#pragma once
// The one road from the program to the page. Answers and events from any thread join one FIFO
// that the GTK main loop drains in order, so an event sent before a command's answer always
// reaches the page first.

#include <deque>
#include <mutex>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace pallorin {

class PageChannel {
public:
    PageChannel() = default;
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // Any thread. `message_json` is one complete JSON object.
    void post(std::string message_json);

    // Main thread. Messages posted before a view is attached are dropped: no page listens yet.
    void attach(WebKitWebView* view);

private:
    static int drain_on_main(void* self);
    // Hands the page the next batch; true when messages are left for another turn.
    bool drain();

    std::mutex mutex_;
    std::deque<std::string> queue_;
    bool drain_scheduled_ = false;
    WebKitWebView* view_ = nullptr;  // main thread only
    std::string script_;             // main thread only: the last script, its room used again
};

}  // namespace pallorin

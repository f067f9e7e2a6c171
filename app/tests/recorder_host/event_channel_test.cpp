/*
 * Checks the event channel that make_event_channel returns as a sender and receiver pair. Events
 * arrive in send order; recv_event_until yields an event, RecvTimedOut once its deadline passes,
 * or RecvDisconnected after the sender is gone and the queue is drained, and a send fails once the
 * receiver is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "recorder_host/event_channel.hpp"

namespace pallorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the warning text of a received event and nothing for a timeout or disconnect; std::get
// throws if the event is not a Warning, which fails the test.
std::optional<std::string> message_of(const Received& received) {
    auto* event = std::get_if<Event>(&received);
    if (event == nullptr) return std::nullopt;
    return std::get<Event::Warning>(event->value).message;
}

TEST(EventChannel, DeliversInOrderThenReportsTheSenderGone) {
    auto [sender, receiver] = make_event_channel();
    EXPECT_TRUE(sender.send(Event{Event::Warning{"one"}}));
    EXPECT_TRUE(sender.send(Event{Event::Warning{"two"}}));
    { EventSender gone = std::move(sender); }
    // What was queued still arrives before the end is reported.
    EXPECT_EQ(message_of(recv_event_until(receiver, Clock::now() + 5s)), "one");
    EXPECT_EQ(message_of(recv_event_until(receiver, Clock::now() + 5s)), "two");
    // The disconnect is reported only after both queued warnings were received.
    EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(recv_event_until(receiver, Clock::now() + 5s)));
}

TEST(EventChannel, TimesOutWhileTheSenderIsSilentAndWakesForALateEvent) {
    auto [sender, receiver] = make_event_channel();
    // Nothing is sent, so the 50 ms deadline passes.
    EXPECT_TRUE(std::holds_alternative<RecvTimedOut>(recv_event_until(receiver, Clock::now() + 50ms)));
    std::thread late([&sender] {
        std::this_thread::sleep_for(100ms);
        sender.send(Event{Event::Warning{"late"}});
    });
    // The 30 s deadline only bounds a stuck test; the send after 100 ms must wake the waiting
    // receiver.
    EXPECT_EQ(message_of(recv_event_until(receiver, Clock::now() + 30s)), "late");
    late.join();
}

TEST(EventChannel, ASendToAGoneReceiverFails) {
    auto channel = make_event_channel();
    EventSender sender = std::move(channel.first);
    { EventReceiver gone = std::move(channel.second); }
    // false, because the receiver was destroyed in the block above.
    EXPECT_FALSE(sender.send(Event{Event::Pong{}}));
}

}  // namespace
}  // namespace pallorin

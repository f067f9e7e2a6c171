// Turns given strictly in the order the tickets were drawn, never more at once than the limit.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fifo_slots.hpp"

namespace pallorin {
namespace {

// One step of a case and the callers whose turn it is afterwards (their tickets have a turn or
// they hold a slot). Steps: "+A" A draws a ticket; "A>" A takes its slot (its turn has come);
// "-A" A drops what it has, its ticket or its slot; "close" closes the line.
struct Step {
    std::string op;
    std::string turns;
};

struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Step> steps;
};

class Callers {
public:
    explicit Callers(FifoSlots& slots) : slots_(slots) {}

    void apply(const std::string& op) {
        if (op == "close") return slots_.close();
        const char who = op[0] == '+' || op[0] == '-' ? op[1] : op[0];
        if (op[0] == '+') {
            tickets_[who] = slots_.draw();
        } else if (op[0] == '-') {
            tickets_.erase(who);
            held_.erase(who);
        } else {
            ASSERT_TRUE(tickets_[who].has_turn()) << who << " would wait";
            held_.emplace(who, slots_.wait(std::move(tickets_[who])));
            tickets_.erase(who);
        }
    }

    std::string turns() const {
        std::string who;
        for (char c = 'A'; c <= 'Z'; ++c) {
            auto ticket = tickets_.find(c);
            if (held_.contains(c) || (ticket != tickets_.end() && ticket->second.has_turn())) who += c;
        }
        return who;
    }

private:
    FifoSlots& slots_;
    std::map<char, FifoSlots::Ticket> tickets_;
    std::map<char, FifoSlots::Slot> held_;
};

TEST(FifoSlots, TurnsFollowTheTicketsOrderUpToTheLimit) {
    const std::vector<Case> cases = {
        {"one at a time, in order",
         1,
         {{"+A", "A"}, {"+B", "A"}, {"+C", "A"}, {"A>", "A"}, {"-A", "B"}, {"B>", "B"}, {"-B", "C"}, {"-C", ""}}},
        {"a limit of 0 counts as 1", 0, {{"+A", "A"}, {"+B", "A"}, {"-A", "B"}}},
        {"two at a time; a freed slot goes to the oldest waiter",
         2,
         {{"+A", "A"}, {"+B", "AB"}, {"+C", "AB"}, {"+D", "AB"}, {"B>", "AB"}, {"-B", "AC"}, {"-A", "CD"}}},
        {"slots freed out of order still go to the next tickets in order",
         2,
         {{"+A", "A"}, {"+B", "AB"}, {"+C", "AB"}, {"+D", "AB"}, {"+E", "AB"}, {"-A", "BC"}, {"-C", "BD"},
          {"-B", "DE"}}},
        {"a waiter that leaves the line is passed over",
         1,
         {{"+A", "A"}, {"+B", "A"}, {"+C", "A"}, {"-B", "A"}, {"-A", "C"}}},
        {"a turn given up unused goes to the next",
         1,
         {{"+A", "A"}, {"+B", "A"}, {"-A", "B"}, {"+C", "B"}, {"-B", "C"}}},
        {"the head of the line leaving lets the one after it in",
         2,
         {{"+A", "A"}, {"+B", "AB"}, {"+C", "AB"}, {"+D", "AB"}, {"-C", "AB"}, {"-A", "BD"}}},
        {"once closed, no turn is given, but turns already given stand",
         2,
         {{"+A", "A"}, {"+B", "AB"}, {"+C", "AB"}, {"close", "AB"}, {"B>", "AB"}, {"-A", "B"}, {"-B", ""},
          {"+D", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FifoSlots slots(c.limit);
        Callers callers(slots);
        for (const auto& step : c.steps) {
            callers.apply(step.op);
            EXPECT_EQ(callers.turns(), step.turns) << "after " << step.op;
        }
    }
}

// A caller whose turn has not come waits, and goes on when the slot before it is freed.
TEST(FifoSlots, AWaiterGoesOnWhenTheSlotBeforeItIsFreed) {
    FifoSlots slots(1);
    std::optional<FifoSlots::Slot> first(slots.wait());
    FifoSlots::Ticket second = slots.draw();
    std::promise<void> got_slot;
    auto done = got_slot.get_future();
    std::thread waiter([&] {
        const auto slot = slots.wait(std::move(second));
        got_slot.set_value();
    });
    first.reset();
    done.wait();
    waiter.join();
    // The waiter's slot is free again, so the next caller gets in at once.
    EXPECT_TRUE(slots.draw().has_turn());
}

}  // namespace
}  // namespace pallorin

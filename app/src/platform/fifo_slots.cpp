/*
 * Hands out a limited number of slots in ticket order. draw numbers each ticket. hand_out runs
 * under the mutex after every draw, give-up and freed slot: it moves served_ past given-up numbers
 * and grants slots while in_use_ is below the limit. wait then sleeps until its number falls below
 * served_. A granted ticket already counts in in_use_, so dropping it unused decrements that
 * count, while a ticket still in line is only recorded in given_up_.
 */
#include "platform/fifo_slots.hpp"

namespace pallorin {

FifoSlots::Ticket& FifoSlots::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        give_up();
        owner_ = std::exchange(other.owner_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

bool FifoSlots::Ticket::has_turn() const {
    if (owner_ == nullptr) return false;
    std::lock_guard lock(owner_->mutex_);
    return number_ < owner_->served_;
}

// Clearing owner_ first makes any later call, such as the destructor's after a move or a
// successful wait, do nothing.
void FifoSlots::Ticket::give_up() {
    FifoSlots* owner = std::exchange(owner_, nullptr);
    if (owner == nullptr) return;
    std::lock_guard lock(owner->mutex_);
    if (number_ < owner->served_) {
        --owner->in_use_;
    } else {
        owner->given_up_.insert(number_);
    }
    owner->hand_out();
}

FifoSlots::Slot::~Slot() {
    if (owner_ == nullptr) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->in_use_;
    owner_->hand_out();
}

FifoSlots::Ticket FifoSlots::draw() {
    std::lock_guard lock(mutex_);
    Ticket ticket(this, next_++);
    hand_out();
    return ticket;
}

FifoSlots::Slot FifoSlots::wait(Ticket ticket) { return *wait(std::move(ticket), std::stop_token()); }

std::optional<FifoSlots::Slot> FifoSlots::wait(Ticket ticket, std::stop_token stop) {
    if (!ticket.owner_) ticket = draw();
    const std::uint64_t number = ticket.number_;
    {
        std::unique_lock lock(mutex_);
        turn_given_.wait(lock, stop, [&] { return number < served_; });
        if (!stop.stop_requested()) {
            // The slot kept for the ticket passes to the caller.
            ticket.owner_ = nullptr;
            return Slot(this);
        }
    }
    // The ticket, dropped outside the lock, hands its place or its slot on.
    return std::nullopt;
}

void FifoSlots::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void FifoSlots::hand_out() {
    bool given = false;
    // Example with limit 1: tickets 0, 1 and 2 are drawn and 1 gives up; when 0's slot is freed, 1
    // is skipped and 2 is served.
    while (!closed_ && served_ < next_) {
        if (given_up_.erase(served_) > 0) {
            ++served_;
            continue;
        }
        if (in_use_ >= limit_) break;
        ++in_use_;
        ++served_;
        given = true;
    }
    if (given) turn_given_.notify_all();
}

}  // namespace pallorin

#pragma once
// Turns at something only a few may use at once, given in the order they were asked for. Each
// caller draws a numbered ticket; a free slot goes to the lowest ticket still in line, never to a
// later one that happens to wake first, so nobody is overtaken by those who came after.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace pallorin {

class FifoSlots {
public:
    // A place in line, drawn without waiting. Dropped unused, it gives up its place (and the
    // slot kept for it, when its turn had already come).
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), number_(other.number_) {}
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { give_up(); }

        // Whether a slot is kept for this ticket, so that waiting with it returns at once.
        bool has_turn() const;

    private:
        friend class FifoSlots;
        Ticket(FifoSlots* owner, std::uint64_t number) : owner_(owner), number_(number) {}
        void give_up();
        FifoSlots* owner_ = nullptr;
        std::uint64_t number_ = 0;
    };

    // A slot in use; freed when dropped.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class FifoSlots;
        explicit Slot(FifoSlots* owner) : owner_(owner) {}
        FifoSlots* owner_;
    };

    // At most `limit` slots in use at once; a limit of 0 counts as 1.
    explicit FifoSlots(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
    FifoSlots(const FifoSlots&) = delete;
    FifoSlots& operator=(const FifoSlots&) = delete;

    Ticket draw();
    // Waits for the ticket's turn; an empty ticket draws its place now. Once closed, a ticket
    // whose turn had not come never gets one: the caller waits until the process ends.
    Slot wait(Ticket ticket);
    Slot wait() { return wait(draw()); }
    // The same, until `stop` is requested: then nothing, and the ticket's place (or the slot
    // kept for it, when its turn had come) goes to the next in line.
    std::optional<Slot> wait(Ticket ticket, std::stop_token stop);
    // For the program's exit: no further turn is given.
    void close();

private:
    // Gives free slots to the tickets at the head of the line. Called with the mutex held.
    void hand_out();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    // Of any kind, so that a requested stop wakes a wait too.
    std::condition_variable_any turn_given_;
    std::uint64_t next_ = 0;     // the number the next ticket gets
    std::uint64_t served_ = 0;   // every ticket below it has had its turn or given up its place
    std::size_t in_use_ = 0;     // slots held, or kept for a ticket whose turn has come
    std::set<std::uint64_t> given_up_;  // tickets at or above served_ that left the line
    bool closed_ = false;
};

}  // namespace pallorin

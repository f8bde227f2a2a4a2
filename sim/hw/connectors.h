// The three hash-board connectors over the run: which of them holds a board at a virtual
// time, the contacts of a board that is going in or coming out, and the identification word
// (register 2) that the boards in give.
//
// A board goes in or comes out over kPlugBounceNs. Meanwhile its contacts bounce: in slots of
// kBounceSlotNs the word reads its connector's word, a partial word (its low byte missing) or
// the word without it, in a fixed pattern, so that a reader that takes the first known word
// it sees can be fooled and one that waits for a steady word is not. Its chips are there only
// once the board is fully in: from the end of an insertion's bounce to the start of a
// removal.
//
// With no board in, the word reads 0. With several in, it is the word of the first of them in
// the order J2, J3, J4: the bring-up detects one board, and a control unit with three has
// always shown J2's word.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sched/clock.h"
#include "unit/scenario.h"

namespace sim {

class Connectors {
  public:
    explicit Connectors(const Scenario& scenario);

    // The identification word at `t`.
    uint32_t id_word(uint64_t t) const;
    // True while the connector holds a board that is fully in (no insertion or removal under
    // way): its chips are there, and powering it is safe.
    bool settled_in(Connector connector, uint64_t t) const;
    // The connectors (power-enable bits) whose boards are fully in at `t`.
    uint8_t settled_mask(uint64_t t) const;
    // The first time after `t` at which settled_mask may change; kNeverNs when none.
    uint64_t next_change_after(uint64_t t) const;

    static constexpr uint64_t kNeverNs = UINT64_MAX;

    // One board's stay in a connector: from the end of its insertion (0 for a board in from
    // the start) to the start of its removal (kNeverNs: it stayed). Between the two it is the
    // same board; a board put in again is a new stay.
    struct Stay {
        uint64_t in_ns;
        uint64_t out_ns;
        bool holds(uint64_t t) const { return t >= in_ns && t < out_ns; }
    };
    // The stays of the connector's boards, in time order.
    std::vector<Stay> stays(Connector connector) const;

  private:
    enum class Contact { kNone, kPartial, kFull };
    struct Slot {
        bool in_at_start;              // holds a board from time 0 (--boards)
        std::vector<PlugEvent> moves;  // its insertions and removals, in time order
    };
    Contact contact(size_t slot, uint64_t t, bool* moving) const;

    std::array<Slot, 3> slots_;  // J2, J3, J4
};

}  // namespace sim

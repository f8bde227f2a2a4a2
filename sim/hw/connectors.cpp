#include "hw/connectors.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {

// What the contacts of a board going in, and of one coming out, give in each slot of the
// bounce. A board going in shows its whole word for two slots in the middle before it is in.
enum Bounce : uint8_t { kNone, kPartial, kFull };
constexpr Bounce kInsertBounce[] = {kNone, kPartial, kFull, kNone,    kPartial,
                                    kFull, kFull,    kNone, kPartial, kFull};
constexpr Bounce kRemoveBounce[] = {kPartial, kFull,    kNone, kFull, kPartial,
                                    kNone,    kPartial, kFull, kNone, kPartial};
static_assert(std::size(kInsertBounce) * kBounceSlotNs == kPlugBounceNs);
static_assert(std::size(kRemoveBounce) * kBounceSlotNs == kPlugBounceNs);

// The word of a connector whose contacts have not all met: its low byte is missing.
constexpr uint32_t kPartialMask = 0xFFFFFF00u;

}  // namespace

Connectors::Connectors(const Scenario& scenario) {
    const std::vector<PlugEvent> events = in_time_order(scenario.plug_events);
    for (size_t i = 0; i < slots_.size(); ++i) {
        const Connector c = kConnectorInfo[i].connector;
        slots_[i].in_at_start = (scenario.boards & c) != 0;
        for (const PlugEvent& e : events) {
            if (e.connector == c) {
                slots_[i].moves.push_back(e);
            }
        }
    }
}

Connectors::Contact Connectors::contact(size_t slot, uint64_t t, bool* moving) const {
    const std::vector<PlugEvent>& moves = slots_[slot].moves;
    // The last move that began at or before t.
    auto next = std::upper_bound(moves.begin(), moves.end(), t,
                                 [](uint64_t at, const PlugEvent& e) { return at < e.at_ns; });
    *moving = false;
    if (next == moves.begin()) {
        return slots_[slot].in_at_start ? Contact::kFull : Contact::kNone;
    }
    const PlugEvent& last = *std::prev(next);
    const uint64_t into = t - last.at_ns;
    if (into >= kPlugBounceNs) {
        return last.insert ? Contact::kFull : Contact::kNone;
    }
    *moving = true;
    const Bounce b = (last.insert ? kInsertBounce : kRemoveBounce)[into / kBounceSlotNs];
    return b == kFull ? Contact::kFull : b == kPartial ? Contact::kPartial : Contact::kNone;
}

uint32_t Connectors::id_word(uint64_t t) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        bool moving = false;
        switch (contact(i, t, &moving)) {
            case Contact::kFull:
                return kConnectorInfo[i].id_word;
            case Contact::kPartial:
                return kConnectorInfo[i].id_word & kPartialMask;
            case Contact::kNone:
                break;
        }
    }
    return 0;
}

bool Connectors::settled_in(Connector connector, uint64_t t) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (kConnectorInfo[i].connector == connector) {
            bool moving = false;
            return contact(i, t, &moving) == Contact::kFull && !moving;
        }
    }
    return false;
}

uint8_t Connectors::settled_mask(uint64_t t) const {
    uint8_t mask = 0;
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (settled_in(c.connector, t)) {
            mask |= c.connector;
        }
    }
    return mask;
}

uint64_t Connectors::next_change_after(uint64_t t) const {
    uint64_t next = kNeverNs;
    for (const Slot& slot : slots_) {
        for (const PlugEvent& e : slot.moves) {
            // A removal takes the chips away as it begins, an insertion brings them as it ends.
            const uint64_t change = e.insert ? e.at_ns + kPlugBounceNs : e.at_ns;
            if (change > t) {
                next = std::min(next, change);
            }
        }
    }
    return next;
}

std::vector<Connectors::Stay> Connectors::stays(Connector connector) const {
    std::vector<Stay> stays;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (kConnectorInfo[i].connector != connector) {
            continue;
        }
        if (slots_[i].in_at_start) {
            stays.push_back({0, kNeverNs});
        }
        for (const PlugEvent& e : slots_[i].moves) {
            if (e.insert) {
                stays.push_back({e.at_ns + kPlugBounceNs, kNeverNs});
            } else if (!stays.empty() && stays.back().out_ns == kNeverNs) {
                stays.back().out_ns = e.at_ns;
            }
        }
    }
    return stays;
}

}  // namespace sim

/*
 * Keeps two separate hash tables, one from sent objects to ids and one from received ids to
 * objects. Reach looks a key up, grows the table if needed and probes again to insert; Add grows
 * and inserts, and Find only reads. Entries are not removed singly, so the first free slot proves
 * a key absent.
 */
#include "wire/full_pointer_table.h"

#include <new>

#include "wire/refusal.h"

namespace dmi::wire {
namespace {

std::size_t Mix(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    // Probe keeps just the low bits, so this shift brings down what the multiply spread upwards,
    // including the count placed from bit 32 up.
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
}

std::size_t HashOf(const void *object, TypeTag type, std::uint32_t count) {
    return Mix(reinterpret_cast<std::uintptr_t>(object) ^ (reinterpret_cast<std::uintptr_t>(type) << 7) ^
               (std::uint64_t{count} << 32));
}

std::size_t HashOf(std::uint32_t id) { return Mix(id); }

// Linear probing over a power-of-two vector kept at most half full. `matches(slot)` tells the
// slot of the key; `empty(slot)` a free one. Returns the index of either.
template <class Slot, class Matches, class Empty>
std::size_t Probe(const std::vector<Slot> &slots, std::size_t hash, Matches matches, Empty empty) {
    // Needs a non-empty vector with a free slot: size 0 would wrap the mask, and a full table
    // without the key would loop forever.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (empty(slots[i]) || matches(slots[i])) return i;
    }
}

// Makes room for one more entry; `rehash(old)` reinserts the old slots.
template <class Slot, class Rehash>
void Reserve(std::vector<Slot> &slots, std::size_t count, Rehash rehash) {
    // With 16 slots the eighth entry still fits, as (7 + 1) * 2 is 16; the ninth doubles the table
    // to 32.
    if (!slots.empty() && (count + 1) * 2 <= slots.size()) return;
    try {
        // Allocating before the swap leaves the table intact if memory runs out.
        std::vector<Slot> old(slots.empty() ? 16 : slots.size() * 2);
        old.swap(slots);
        rehash(old);
    } catch (const std::bad_alloc &) {
        Refuse(rpc::ERROR_OUTOFMEMORY);
    }
}

} // namespace

// The object must not be null, because null marks a free slot.
FullPointerTable::Reached FullPointerTable::Reach(const void *object, TypeTag type, std::uint32_t count) {
    auto matches = [&](const SentSlot &s) { return s.object == object && s.type == type && s.count == count; };
    auto empty = [](const SentSlot &s) { return s.object == nullptr; };
    if (!sent_.empty()) {
        const SentSlot &slot = sent_[Probe(sent_, HashOf(object, type, count), matches, empty)];
        if (slot.object != nullptr) return {slot.id, false};
    }
    Reserve(sent_, sentCount_, [&](const std::vector<SentSlot> &old) {
        for (const SentSlot &s : old) {
            if (s.object != nullptr) {
                sent_[Probe(sent_, HashOf(s.object, s.type, s.count), [](const SentSlot &) { return false; }, empty)] = s;
            }
        }
    });
    // Growth may have moved the slots, so the key is probed afresh.
    SentSlot &slot = sent_[Probe(sent_, HashOf(object, type, count), matches, empty)];
    slot = SentSlot{object, type, count, nextId_};
    ++sentCount_;
    return {nextId_++, true};
}

// The result points into the vector, so it dangles once an Add grows the table or ReleaseDecoded
// clears it. Id 0 yields null.
const FullPointerTable::Referent *FullPointerTable::Find(std::uint32_t id) const noexcept {
    if (received_.empty()) return nullptr;
    const ReceivedSlot &slot = received_[Probe(
        received_, HashOf(id), [&](const ReceivedSlot &s) { return s.id == id; },
        [](const ReceivedSlot &s) { return s.id == 0; })];
    return slot.id == 0 ? nullptr : &slot.referent;
}

void FullPointerTable::Add(std::uint32_t id, const Referent &referent) {
    auto empty = [](const ReceivedSlot &s) { return s.id == 0; };
    Reserve(received_, decodedCount_, [&](const std::vector<ReceivedSlot> &old) {
        for (const ReceivedSlot &s : old) {
            if (s.id != 0) {
                received_[Probe(received_, HashOf(s.id), [](const ReceivedSlot &) { return false; }, empty)] = s;
            }
        }
    });
    received_[Probe(received_, HashOf(id), [&](const ReceivedSlot &s) { return s.id == id; }, empty)] =
        ReceivedSlot{id, referent};
    ++decodedCount_;
}

void FullPointerTable::ReleaseDecoded(Allocator &allocator) noexcept {
    for (ReceivedSlot &slot : received_) {
        if (slot.id != 0) allocator.Release(slot.referent.object);
    }
    received_.clear();
    decodedCount_ = 0;
}

} // namespace dmi::wire

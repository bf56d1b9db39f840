#include "platform/ndr/full_pointer_table.h"

#include <new>

#include "platform/ndr/refusal.h"

namespace dmi::ndr {
namespace {

std::size_t Mix(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
}

std::size_t HashOf(const void *object, TypeTag type, std::uint32_t count) {
    return Mix(reinterpret_cast<std::uintptr_t>(object) ^ (reinterpret_cast<std::uintptr_t>(type) << 7) ^
               (std::uint64_t{count} << 32));
}

std::size_t HashOf(std::uint32_t id) { return Mix(id); }

// Linear probing over a power-of-two vector kept at most half full. Returns the index of the
// slot that `matches`, or else of the free slot where it belongs.
template <class Slot, class Matches, class Empty>
std::size_t Probe(const std::vector<Slot> &slots, std::size_t hash, Matches matches, Empty empty) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (empty(slots[i]) || matches(slots[i])) return i;
    }
}

// Makes room for one more entry; `rehash(old)` reinserts the old slots.
template <class Slot, class Rehash>
void Reserve(std::vector<Slot> &slots, std::size_t count, Rehash rehash) {
    if (!slots.empty() && (count + 1) * 2 <= slots.size()) return;
    std::vector<Slot> old(slots.empty() ? 16 : slots.size() * 2);
    old.swap(slots);
    rehash(old);
}

template <class Work>
auto OrOutOfMemory(Work work) {
    try {
        return work();
    } catch (const std::bad_alloc &) {
        Refuse(rpc::ERROR_OUTOFMEMORY);
    }
}

// Pages are made only once a message has many objects, and then a few per object sent, so a
// small message costs no page and objects scattered across memory cost hashing, not memory.
constexpr std::size_t kIdsBeforePages = 64;
std::size_t PageBudget(std::size_t idsGiven) { return idsGiven < kIdsBeforePages ? 0 : 16 + idsGiven / 256; }
// A bitmap page takes 2 KB: 64 KB, plus 16 octets per id.
std::size_t BitPageBudget(std::size_t idsGiven) { return 32 + idsGiven / 128; }

} // namespace

// The index of received ids that a thread's last table used, emptied, for its next: a
// decode then neither allocates nor clears anything for its ids. Up to 256 Ki ids are kept,
// the index of a 2 MiB message: 6 MiB of address space, of which only the pages a decode
// touched are resident (a 10,000-entry list mapped and faulted in 2.6 MB of it at each call).
constexpr std::size_t kSpareReceived = std::size_t{1} << 18;
static std::vector<FullPointerTable::Referent> &SpareReceived() noexcept {
    thread_local std::vector<FullPointerTable::Referent> spare;
    return spare;
}

FullPointerTable::~FullPointerTable() {
    if (received_.capacity() == 0 || received_.capacity() > kSpareReceived) return;
    std::vector<Referent> &spare = SpareReceived();
    if (spare.capacity() < received_.capacity()) {
        std::fill_n(received_.begin(), receivedEnd_, Referent{}); // kept all empty, never cleared
        spare.swap(received_);
    }
}

std::uint32_t *FullPointerTable::GranuleOf(const void *object) {
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    const std::uintptr_t pageNumber = address >> kPageShift;
    auto &recent = recentPages_[pageNumber % recentPages_.size()];
    Page *page = (recent.second != nullptr && recent.first == pageNumber) ? recent.second : nullptr;
    if (page == nullptr) {
        const auto found = pages_.find(pageNumber);
        if (found != pages_.end()) {
            page = found->second.get();
        } else if (pages_.size() < PageBudget(idsGiven_)) {
            page = pages_.emplace(pageNumber, std::make_unique<Page>()).first->second.get(); // zeroed
        } else {
            return nullptr;
        }
        recent = {pageNumber, page};
    }
    return &(*page)[(address >> kGranuleShift) & (page->size() - 1)];
}

std::uint32_t FullPointerTable::FindSent(const SentKey &key) const noexcept {
    if (sentCount_ == 0) return 0;
    const SentSlot &slot = sent_[Probe(
        sent_, HashOf(key.object, key.type, key.count), [&](const SentSlot &s) { return s.key == key; },
        [](const SentSlot &s) { return s.key.object == nullptr; })];
    return slot.id;
}

void FullPointerTable::AddSent(const SentKey &key, std::uint32_t id) {
    auto empty = [](const SentSlot &s) { return s.key.object == nullptr; };
    auto never = [](const SentSlot &) { return false; };
    Reserve(sent_, sentCount_, [&](const std::vector<SentSlot> &old) {
        for (const SentSlot &s : old) {
            if (!empty(s)) sent_[Probe(sent_, HashOf(s.key.object, s.key.type, s.key.count), never, empty)] = s;
        }
    });
    sent_[Probe(sent_, HashOf(key.object, key.type, key.count), never, empty)] = SentSlot{key, id};
    ++sentCount_;
}

void FullPointerTable::HoldKeyOf(std::uint32_t id) {
    while (((id - 1) >> kKeyBlockShift) >= sentKeys_.size()) {
        sentKeys_.emplace_back(new SentKey[std::size_t{1} << kKeyBlockShift]); // left uninitialised
        keysHeld_ = static_cast<std::uint32_t>(sentKeys_.size() << kKeyBlockShift);
    }
}

std::uint32_t FullPointerTable::NewId(const SentKey &key) {
    // With one type indexed, the marked types' ids leave their keys unset.
    HoldKeyOf(idsGiven_ + 1);
    KeyOf(++idsGiven_) = key;
    // The marked types' keys are still compared one by one while there are few.
    if (idsGiven_ <= kIdsScanned) scannedKeys_[idsGiven_ - 1] = key;
    return idsGiven_;
}

// The first objects of a message are hashed; once pages are allowed they move to their
// granules, so the common case looks in one granule only.
void FullPointerTable::MoveHashedToPages() {
    std::vector<SentSlot> hashed;
    hashed.swap(sent_);
    sentCount_ = 0;
    hashedWithoutPage_ = false;
    for (const SentSlot &slot : hashed) {
        if (slot.key.object == nullptr) continue;
        std::uint32_t *granule = GranuleOf(slot.key.object);
        if (granule != nullptr && *granule == 0) {
            *granule = slot.id;
        } else {
            hashedWithoutPage_ = hashedWithoutPage_ || granule == nullptr;
            AddSent(slot.key, slot.id);
        }
    }
}

bool FullPointerTable::MarkFirst(const void *object) {
    const auto address = reinterpret_cast<std::uintptr_t>(object);
    const std::uintptr_t pageNumber = address >> kPageShift;
    auto &recent = recentBitPages_[pageNumber % recentBitPages_.size()];
    BitPage *page = recent.second;
    if (recent.first != pageNumber) {
        const auto found = bitPages_.find(pageNumber);
        if (found != bitPages_.end()) {
            page = found->second.get();
        } else if (bitPages_.size() < BitPageBudget(idsGiven_)) {
            page = bitPages_.emplace(pageNumber, std::make_unique<BitPage>()).first->second.get(); // zeroed
        } else {
            RaiseNeedsIndex(nullptr); // past the budget: not a repeat of one type
        }
        recent = {pageNumber, page};
    }
    const std::size_t granule = (address >> kBitShift) & ((std::size_t{1} << (kPageShift - kBitShift)) - 1);
    std::uint64_t &word = (*page)[granule / 64];
    const std::uint64_t bit = std::uint64_t{1} << (granule % 64);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
}

// A type already seen repeating among the scanned keys is indexed from here on, its scanned
// keys with it, rather than marked only to meet its next repeat and start the message again.
void FullPointerTable::StartMarking() {
    marking_ = true;
    recentBitPages_.fill(kNoBitPage);
    if (!indexed_ && indexedType_ == nullptr && repeated_ != nullptr) {
        indexedType_ = repeated_;
        recentPages_.fill({});
        for (std::uint32_t id = 1; id <= kIdsScanned; ++id) {
            const SentKey &scanned = scannedKeys_[id - 1];
            if (scanned.type != indexedType_) continue;
            IndexKey(scanned, id);
        }
    }
    for (const SentKey &scanned : scannedKeys_) {
        if (scanned.type != indexedType_ && !MarkFirst(scanned.object)) RaiseNeedsIndex(scanned.type);
    }
}

void FullPointerTable::IndexKey(const SentKey &key, std::uint32_t id) {
    HoldKeyOf(id);
    KeyOf(id) = key;
    AddSent(key, id);
    hashedWithoutPage_ = true;
}

void FullPointerTable::RaiseNeedsIndex(TypeTag collided) {
    collided_ = collided;
    throw NeedsIndex{};
}

void FullPointerTable::IndexFromStart() noexcept {
    const bool oneType = !indexed_ && indexedType_ == nullptr && collided_ != nullptr;
    indexedType_ = oneType ? collided_ : nullptr;
    repeated_ = nullptr;
    lastIndexed_ = SentSlot{};
    sentKeys_.clear();
    keysHeld_ = 0;
    idsGiven_ = 0;
    uniqueIdsGiven_ = 0;
    bitPages_.clear();
    marking_ = false;
    pages_.clear();
    recentPages_.fill({});
    sent_.clear();
    sentCount_ = 0;
    hashedWithoutPage_ = false;
    pagesAllowed_ = false;
    indexed_ = !oneType;
}

FullPointerTable::Reached FullPointerTable::ReachIndexed(const void *object, TypeTag type, std::uint32_t count) {
    if ((indexed_ || type == indexedType_) && !hashedWithoutPage_ && idsGiven_ < keysHeld_) {
        // Indexed, the common cases first: a free granule in a page at hand, or the granule
        // of the same object.
        const auto address = reinterpret_cast<std::uintptr_t>(object);
        const auto &recent = recentPages_[(address >> kPageShift) % recentPages_.size()];
        if (recent.first == (address >> kPageShift) && recent.second != nullptr) {
            std::uint32_t &granule = (*recent.second)[(address >> kGranuleShift) & (recent.second->size() - 1)];
            if (granule == 0) {
                KeyOf(++idsGiven_) = SentKey{object, type, count};
                granule = idsGiven_;
                return {idsGiven_, true};
            }
            if (KeyOf(granule) == SentKey{object, type, count}) return {granule, false};
        }
    }
    return Look(object, type, count);
}

FullPointerTable::Reached FullPointerTable::Look(const void *object, TypeTag type, std::uint32_t count) {
    return OrOutOfMemory([&]() -> Reached {
        const SentKey key{object, type, count};
        if (!indexed_ && type != indexedType_) {
            // The keys of a small message are compared one by one.
            if (idsGiven_ < kIdsScanned) {
                for (std::uint32_t id = 1; id <= idsGiven_; ++id) {
                    if (scannedKeys_[id - 1] == key) {
                        if (repeated_ == nullptr) repeated_ = type;
                        return Reached{id, false};
                    }
                }
                scannedKeys_[idsGiven_] = key;
                return {++idsGiven_, true};
            }
            if (!marking_) StartMarking();
            if (type != indexedType_) {
                if (MarkFirst(object)) return {++idsGiven_, true};
                RaiseNeedsIndex(type);
            }
        }
        if (!pagesAllowed_ && idsGiven_ >= kIdsBeforePages) {
            pagesAllowed_ = true;
            MoveHashedToPages();
        }
        std::uint32_t *granule = GranuleOf(object);
        if (granule != nullptr) {
            if (*granule != 0 && KeyOf(*granule) == key) return Reached{*granule, false};
            if (*granule != 0 || hashedWithoutPage_) {
                if (const std::uint32_t known = FindSent(key)) return Reached{known, false};
            }
            const std::uint32_t id = NewId(key);
            if (*granule == 0) {
                *granule = id;
            } else {
                AddSent(key, id);
            }
            return {id, true};
        }
        if (const std::uint32_t known = FindSent(key)) return Reached{known, false};
        hashedWithoutPage_ = true;
        const std::uint32_t id = NewId(key);
        AddSent(key, id);
        return {id, true};
    });
}

const FullPointerTable::Referent *FullPointerTable::FindSparse(std::uint32_t id) const noexcept {
    if (sparseCount_ == 0) return nullptr;
    const ReceivedSlot &slot = sparse_[Probe(
        sparse_, HashOf(id), [&](const ReceivedSlot &s) { return s.id == id; },
        [](const ReceivedSlot &s) { return s.id == 0; })];
    return slot.id == 0 ? nullptr : &slot.referent;
}

void FullPointerTable::AddPast(std::uint32_t id, const Referent &referent) {
    if (received_.capacity() == 0) received_.swap(SpareReceived());
    OrOutOfMemory([&] {
        // Ids that rise one by one, as most peers give them, index a vector; others are hashed.
        // The vector never grows past twice the number of objects decoded, plus a little.
        if (id < received_.size() || id < 2 * (decodedCount_ + 512)) {
            if (id >= received_.size()) {
                const std::size_t size = std::max<std::size_t>(id + 1, received_.size() * 2);
                if (size > received_.capacity() && expectedIds_ > size) received_.reserve(expectedIds_);
                received_.resize(size);
            }
            received_[id] = referent;
            receivedEnd_ = std::max<std::size_t>(receivedEnd_, id + 1);
        } else {
            auto empty = [](const ReceivedSlot &s) { return s.id == 0; };
            auto never = [](const ReceivedSlot &) { return false; };
            Reserve(sparse_, sparseCount_, [&](const std::vector<ReceivedSlot> &old) {
                for (const ReceivedSlot &s : old) {
                    if (!empty(s)) sparse_[Probe(sparse_, HashOf(s.id), never, empty)] = s;
                }
            });
            sparse_[Probe(sparse_, HashOf(id), never, empty)] = ReceivedSlot{id, referent};
            ++sparseCount_;
        }
        ++decodedCount_;
    });
}

void FullPointerTable::ReleaseDecoded(Allocator &allocator) noexcept {
    for (std::size_t id = 0; id < receivedEnd_; ++id) {
        if (received_[id].object != nullptr) allocator.Release(received_[id].object);
        received_[id] = Referent{};
    }
    receivedEnd_ = 0;
    for (const ReceivedSlot &slot : sparse_) {
        if (slot.id != 0) allocator.Release(slot.referent.object);
    }
    sparse_.clear();
    sparseCount_ = 0;
    decodedCount_ = 0;
    for (void *object : unnamed_) allocator.Release(object);
    unnamed_.clear();
}

} // namespace dmi::ndr

// The referent ids of one call. The encoder side maps each object it sends to its id; the
// decoder side maps each id it received to the object made for it. One table serves a call's
// request and reply; the two sides never meet, so a reply's id never resolves to one of the
// caller's own request objects.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/ndr/allocator.h"

namespace dmi::ndr {

// Identifies what an object is (a record type, or an array of one element type), so that an
// id never denotes two kinds of object.
using TypeTag = const void *;
template <class T>
struct TypeTagOf {
    static constexpr char tag = 0;
};
template <class T>
inline constexpr TypeTag kTypeTag = &TypeTagOf<T>::tag;

class FullPointerTable {
public:
    struct Reached {
        std::uint32_t id;
        bool isNew;
    };
    struct Referent {
        void *object;
        TypeTag type;
        std::uint32_t count; // elements of an array; 0 for a record
    };

    FullPointerTable() = default;
    ~FullPointerTable();
    FullPointerTable(const FullPointerTable &) = delete;
    FullPointerTable &operator=(const FullPointerTable &) = delete;

    // Encoder: the id of `object` as a `type` of `count` elements; a new one gets the next id.
    // Arrays of different lengths at one address are different referents.
    [[gnu::always_inline]] Reached Reach(const void *object, TypeTag type, std::uint32_t count) {
        if (marking_) {
            // The common cases inline: a new object in a bitmap page at hand, or the last
            // object of the indexed type again.
            if (type == indexedType_) {
                if (lastIndexed_.key == SentKey{object, type, count}) return {lastIndexed_.id, false};
                const Reached reached = ReachIndexed(object, type, count);
                lastIndexed_ = SentSlot{SentKey{object, type, count}, reached.id};
                return reached;
            }
            const auto address = reinterpret_cast<std::uintptr_t>(object);
            const auto &recent = recentBitPages_[(address >> kPageShift) % recentBitPages_.size()];
            if (recent.first == (address >> kPageShift)) {
                const std::size_t granule = (address >> kBitShift) & ((std::size_t{1} << (kPageShift - kBitShift)) - 1);
                std::uint64_t &word = (*recent.second)[granule / 64];
                const std::uint64_t bit = std::uint64_t{1} << (granule % 64);
                if ((word & bit) == 0) {
                    word |= bit;
                    return {++idsGiven_, true};
                }
            }
        }
        return ReachIndexed(object, type, count);
    }
    std::uint32_t IdsGiven() const noexcept { return idsGiven_; }
    // Encoder: the id of the next non-null unique pointer. A unique pointer never aliases, so
    // its id only says "not null"; they are numbered as Windows and Samba number them, from
    // 0x00020000 in steps of 4. Small numbers would repeat those of a request (impacket's are
    // 1 and 2), and tshark then mistakes a reply's pointers for aliases.
    std::uint32_t NextUniqueId() noexcept { return kFirstUniqueId + 4 * uniqueIdsGiven_++; }

    // Raised by Reach when an object may have been reached before while only marks were
    // kept: the message is encoded again after IndexFromStart, which indexes the ids of the
    // type that met a mark, or at the second time every id.
    struct NeedsIndex {};
    void IndexFromStart() noexcept;
    // Runs `walk()`, which reaches objects through this table, and runs it again after
    // IndexFromStart while it raises NeedsIndex (at most twice: an indexed table never
    // raises); returns its result.
    template <class Walk>
    auto RunWithIds(Walk &&walk) {
        for (;;) {
            try {
                return walk();
            } catch (const NeedsIndex &) {
                IndexFromStart();
            }
        }
    }

    // Decoder. A message of `octets` holds at most one id per 8 of them (a pointer and the
    // least a referent takes): the index is made that large at most once, instead of doubling.
    void ExpectReceived(std::size_t octets) noexcept { expectedIds_ = octets / 8 + 1; }
    const Referent *Find(std::uint32_t id) const noexcept {
        if (id < received_.size() && received_[id].object != nullptr) return &received_[id];
        return FindSparse(id);
    }
    void Add(std::uint32_t id, const Referent &referent) {
        if (id < received_.size()) {
            received_[id] = referent;
            receivedEnd_ = std::max<std::size_t>(receivedEnd_, id + 1);
            ++decodedCount_;
            return;
        }
        AddPast(id, referent);
    }
    // A decoded object that no id names.
    void AddUnnamed(void *object) { unnamed_.push_back(object); }
    std::size_t DecodedCount() const noexcept { return decodedCount_; }
    // Gives every decoded object back to `allocator` and forgets them: the end of a failed decode.
    void ReleaseDecoded(Allocator &allocator) noexcept;

private:
    struct SentKey {
        const void *object;
        TypeTag type;
        std::uint32_t count;
        bool operator==(const SentKey &) const = default;
    };
    struct SentSlot {
        SentKey key{nullptr, nullptr, 0};
        std::uint32_t id = 0;
    };
    struct ReceivedSlot {
        std::uint32_t id = 0;
        Referent referent{};
    };
    // The ids of the objects in one 64 KB stretch of memory, one per 16-octet granule: the
    // fast path of Reach, since the objects of a message usually sit close together.
    static constexpr unsigned kPageShift = 16;
    static constexpr unsigned kGranuleShift = 4;
    using Page = std::array<std::uint32_t, std::size_t{1} << (kPageShift - kGranuleShift)>;

    // Until two objects share a 4-octet granule, every reach is of a new object: it is
    // marked in a bitmap and given the next id, and nothing else is kept. The first object
    // whose granule is marked (a repeat, or a neighbour closer than 4 octets) raises
    // NeedsIndex, and the message is encoded again with the ids of that object's type
    // indexed from the start and the other types marked as before: an object of one type is
    // never the referent of another's pointer, so the marks still find every repeat of
    // theirs. A second mark met, or an object past the bitmaps' budget, has every id indexed
    // from the start. The first few ids are found by comparing keys, and marked only when a
    // message has more; a type found repeating among those is indexed from then on instead
    // (one shared object, a timestamp say, would otherwise start nearly every message again).
    static constexpr unsigned kBitShift = 2;
    using BitPage = std::array<std::uint64_t, (std::size_t{1} << (kPageShift - kBitShift)) / 64>;

    // The keys of the ids given, in blocks so that they never move.
    static constexpr unsigned kKeyBlockShift = 10;

    std::uint32_t *GranuleOf(const void *object);
    std::uint32_t FindSent(const SentKey &key) const noexcept;
    void AddSent(const SentKey &key, std::uint32_t id);
    SentKey &KeyOf(std::uint32_t id) {
        return sentKeys_[(id - 1) >> kKeyBlockShift][(id - 1) & ((1u << kKeyBlockShift) - 1)];
    }
    Reached ReachIndexed(const void *object, TypeTag type, std::uint32_t count);
    Reached Look(const void *object, TypeTag type, std::uint32_t count);
    // Marks the granule of `object`; false if it was marked. Raises NeedsIndex past the budget.
    bool MarkFirst(const void *object);
    [[noreturn]] void RaiseNeedsIndex(TypeTag collided);
    void StartMarking();
    void IndexKey(const SentKey &key, std::uint32_t id);
    // Makes the block that holds the key of `id`.
    void HoldKeyOf(std::uint32_t id);
    std::uint32_t NewId(const SentKey &key);
    void MoveHashedToPages();
    const Referent *FindSparse(std::uint32_t id) const noexcept;
    void AddPast(std::uint32_t id, const Referent &referent);

    // A table costs nothing to make: the first keys sit here, and the rest of the state is
    // made by the stage that needs it.
    static constexpr std::uint32_t kIdsScanned = 16;
    std::array<SentKey, kIdsScanned> scannedKeys_;
    std::vector<std::unique_ptr<SentKey[]>> sentKeys_; // indexed
    std::uint32_t idsGiven_ = 0;
    static constexpr std::uint32_t kFirstUniqueId = 0x00020000;
    std::uint32_t uniqueIdsGiven_ = 0;
    std::uint32_t keysHeld_ = 0; // room in sentKeys_
    bool indexed_ = false;
    bool marking_ = false;
    TypeTag indexedType_ = nullptr; // indexed while the others are marked
    TypeTag collided_ = nullptr;    // the type whose reach raised NeedsIndex; null for the budget
    TypeTag repeated_ = nullptr;    // the first type found repeating among the scanned keys
    SentSlot lastIndexed_;          // the last key of indexedType_ reached, a repeat's usual case
    bool pagesAllowed_ = false;     // the keys hashed before pages were allowed have moved to them
    std::unordered_map<std::uintptr_t, std::unique_ptr<BitPage>> bitPages_;
    // Filled when marking starts, with a page number no address has where no page is at hand.
    static constexpr std::pair<std::uintptr_t, BitPage *> kNoBitPage{~std::uintptr_t{0}, nullptr};
    std::array<std::pair<std::uintptr_t, BitPage *>, 64> recentBitPages_;
    bool hashedWithoutPage_ = false; // some key sits in sent_ although its granule is free
    std::unordered_map<std::uintptr_t, std::unique_ptr<Page>> pages_;
    std::array<std::pair<std::uintptr_t, Page *>, 64> recentPages_; // filled when indexing starts
    std::vector<SentSlot> sent_; // keys whose granule is taken or whose page was not made
    std::size_t sentCount_ = 0;

    std::vector<Referent> received_; // dense, by id, while ids stay close to their count
    std::size_t receivedEnd_ = 0;    // entries past it are empty
    std::size_t expectedIds_ = 0;
    std::vector<ReceivedSlot> sparse_;
    std::size_t sparseCount_ = 0;
    std::size_t decodedCount_ = 0;
    std::vector<void *> unnamed_;
};

} // namespace dmi::ndr

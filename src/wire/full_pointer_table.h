// The referent ids of one call. The encoder side maps each object it sends to its id; the
// decoder side maps each id it received to the object made for it. One table serves a call's
// request and reply; the two sides never meet, so a reply's id never resolves to one of the
// caller's own request objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/allocator.h"

namespace dmi::wire {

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
    FullPointerTable(const FullPointerTable &) = delete;
    FullPointerTable &operator=(const FullPointerTable &) = delete;

    // Encoder: the id of `object` as a `type` of `count` elements; a new one gets the next id.
    // Arrays of different lengths at one address are different referents.
    Reached Reach(const void *object, TypeTag type, std::uint32_t count);
    std::uint32_t IdsGiven() const noexcept { return nextId_ - 1; }

    // Decoder.
    const Referent *Find(std::uint32_t id) const noexcept;
    void Add(std::uint32_t id, const Referent &referent);
    std::size_t DecodedCount() const noexcept { return decodedCount_; }
    // Gives every decoded object back to `allocator` and forgets them: the end of a failed decode.
    void ReleaseDecoded(Allocator &allocator) noexcept;

private:
    struct SentSlot {
        const void *object = nullptr;
        TypeTag type = nullptr;
        std::uint32_t count = 0;
        std::uint32_t id = 0;
    };
    struct ReceivedSlot {
        std::uint32_t id = 0;
        Referent referent{};
    };

    std::vector<SentSlot> sent_;
    std::size_t sentCount_ = 0;
    std::uint32_t nextId_ = 1;
    std::vector<ReceivedSlot> received_;
    std::size_t decodedCount_ = 0;
};

} // namespace dmi::wire

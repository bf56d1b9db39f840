// The vocabulary in which every record is described once: its name, its wire alignment and
// its members in memory order. The engine (engine.h) sizes, encodes, decodes and prints every
// record from these descriptions alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dmi::ndr {

// A member whose wire form follows from its C type: a 32- or 64-bit integer, an enumeration
// (16 bits on the wire), an octet, a character field, a full pointer, or a union.
template <class R, class M>
struct Member {
    using Type = M;
    std::string_view name;
    M R::*pointer;
};

// The counted-list shape: `size`, then a full pointer to a conformant array of `size` elements.
template <class R, class E>
struct CountedArray {
    using Element = E;
    std::string_view sizeName;
    std::uint32_t R::*size;
    std::string_view listName;
    E *R::*list;
};

// One arm of a union: the `type` that selects it and the member of the value it holds.
template <class V, class M, class Tag>
struct UnionArm {
    using Type = M;
    Tag type;
    std::string_view name;
    M V::*pointer;
};

template <class R, class M>
constexpr Member<R, M> Field(std::string_view name, M R::*pointer) {
    return {name, pointer};
}

template <class R, class E>
constexpr CountedArray<R, E> Counted(std::string_view sizeName, std::uint32_t R::*size, std::string_view listName,
                                     E *R::*list) {
    return {sizeName, size, listName, list};
}

template <class V, class M, class Tag>
constexpr UnionArm<V, M, Tag> Arm(Tag type, std::string_view name, M V::*pointer) {
    return {type, name, pointer};
}

// Specialised for every described record: `name`, `alignment` and `fields` (a tuple).
template <class T>
struct Record;

template <class T>
concept DescribedRecord = requires {
    Record<T>::name;
    Record<T>::alignment;
    Record<T>::fields;
};

// The array a counted record points to, as a kind of object of its own.
template <class E>
struct ArrayOf {};

} // namespace dmi::ndr

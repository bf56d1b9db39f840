// Unique pointers: a referent id that only says "null or not", the referent after it as a
// full pointer's would be, and no aliasing, so a repeated id is a new object.
#pragma once

#include <cstdint>

#include "platform/ndr/engine.h"

namespace dmi::ndr {

template <class T>
struct Unique {
    T *pointer;
};

template <class T>
struct Wire<Unique<T>> {
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 4;
    static constexpr bool hasPointers = true;
    static constexpr bool hasChecks = false;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 4) + 4; }

    static void Check(const Unique<T> &) {}
    template <Pass P>
    static std::size_t Flat(const Encoder &, std::size_t at, const Unique<T> &) {
        return at + 4;
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &e, std::size_t at, std::size_t frontier, const Unique<T> &u) {
        if (u.pointer == nullptr) return frontier;
        if constexpr (Writes(P)) e.Put(at, e.table->NextUniqueId());
        return PutValue<P>(e, frontier, *u.pointer);
    }

    static std::size_t End(std::size_t at, const Unique<T> &) { return at + 4; }
    static void Get(NdrStream &, std::size_t, Unique<T> &u) { u.pointer = nullptr; }
    static void GetDeferred(NdrStream &s, std::size_t at, Unique<T> &u) {
        if (s.LoadU32(at) == 0) return;
        s.RequireOctets(AlignUp(s.position(), Wire<T>::alignment), Wire<T>::minSize);
        u.pointer = static_cast<T *>(s.NewUnnamed(sizeof(T)));
        GetWhole(s, *u.pointer);
    }
};

} // namespace dmi::ndr

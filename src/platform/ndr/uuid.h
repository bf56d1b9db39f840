// A UUID as NDR carries it: a structure of a 32-bit, two 16-bit integers and 8 octets, so its
// first three fields follow the byte order of the data representation.
#pragma once

#include <algorithm>

#include "platform/ndr/engine.h"
#include "platform/dce/uuid.h"

namespace dmi::ndr {

template <>
struct Wire<rpc::Uuid> {
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 16;
    static constexpr bool hasPointers = false;
    static constexpr bool hasChecks = false;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 4) + 16; }

    // rpc::Uuid holds the little-endian form; the big-endian one reverses the three integers.
    static void Reorder(std::uint8_t *octets) {
        std::reverse(octets, octets + 4);
        std::reverse(octets + 4, octets + 6);
        std::reverse(octets + 6, octets + 8);
    }

    static void Check(const rpc::Uuid &) {}
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const rpc::Uuid &uuid) {
        if constexpr (Writes(P)) {
            e.PutOctets(at, uuid.octets.data(), 16);
            if (e.bigEndian) Reorder(e.out + at);
        }
        return at + 16;
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &, std::size_t, std::size_t frontier, const rpc::Uuid &) {
        return frontier;
    }

    static std::size_t End(std::size_t at, const rpc::Uuid &) { return at + 16; }
    static void Get(NdrStream &s, std::size_t at, rpc::Uuid &uuid) {
        s.LoadOctets(at, uuid.octets.data(), 16);
        if (s.representation().bigEndian) Reorder(uuid.octets.data());
    }
    static void GetDeferred(NdrStream &, std::size_t, rpc::Uuid &) {}
};

} // namespace dmi::ndr

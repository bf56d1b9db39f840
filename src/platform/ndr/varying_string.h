// A [string] character array of at most N octets inside a structure: offset (always 0) and
// actual count, then that many characters, the terminating NUL among them.
#pragma once

#include <cstdint>

#include "platform/ndr/engine.h"

namespace dmi::ndr {

template <std::size_t N>
struct VaryingString {
    std::uint32_t length; // characters sent, the NUL included
    char chars[N];
};

template <std::size_t N>
struct Wire<VaryingString<N>> {
    using S = VaryingString<N>;
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 8;
    static constexpr bool hasPointers = false;
    static constexpr bool hasChecks = true;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 4) + 8 + N; }

    static void Check(const S &s) {
        if (s.length > N) Refuse(rpc::RPC_S_INVALID_BOUND);
    }
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const S &s) {
        Check(s);
        if constexpr (Writes(P)) {
            e.Put(at + 4, s.length);
            e.PutChars(at + 8, s.chars, s.length);
        }
        return at + 8 + s.length;
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &, std::size_t, std::size_t frontier, const S &) {
        return frontier;
    }

    static std::size_t End(std::size_t at, const S &s) { return at + 8 + s.length; }
    static void Get(NdrStream &s, std::size_t at, S &value) {
        if (s.LoadU32(at) != 0) Refuse(rpc::RPC_X_BAD_STUB_DATA);
        value.length = s.LoadU32(at + 4);
        if (value.length > N) Refuse(rpc::RPC_X_BAD_STUB_DATA);
        s.LoadChars(at + 8, value.chars, value.length);
    }
    static void GetDeferred(NdrStream &, std::size_t, S &) {}
};

} // namespace dmi::ndr

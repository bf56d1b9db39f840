// The six parameters that every listing operation of the management interface starts with.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "wire/parameters.h"

namespace dmi::wire::management {

// The octets carry no field names, so Put and Get must visit the fields in the same order, which
// is also that of WalkRequest.
struct Walk {
    std::uint32_t providerHandle;
    DmiRequestMode requestMode;
    std::uint32_t maxCount;
    DmiBoolean getPragma;
    DmiBoolean getDescription;
    std::uint32_t compId;

    // Each scalar is aligned to its own size. From position 0 the fields land at 0, 4, 8, 12, 13
    // and 16, ending at 20, with padding after the 16-bit mode and the two one-octet booleans.
    void Put(NdrStream &s) const {
        PutScalar(s, providerHandle);
        PutScalar(s, requestMode);
        PutScalar(s, maxCount);
        PutScalar(s, getPragma);
        PutScalar(s, getDescription);
        PutScalar(s, compId);
    }
    static Walk Get(NdrStream &s) {
        Walk w{};
        w.providerHandle = GetScalar<std::uint32_t>(s);
        w.requestMode = GetScalar<DmiRequestMode>(s);
        w.maxCount = GetScalar<std::uint32_t>(s);
        w.getPragma = GetScalar<DmiBoolean>(s);
        w.getDescription = GetScalar<DmiBoolean>(s);
        w.compId = GetScalar<std::uint32_t>(s);
        return w;
    }
};

} // namespace dmi::wire::management

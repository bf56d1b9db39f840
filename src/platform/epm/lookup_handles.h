// The open lookup handles of an endpoint map: each remembers which entries its inquiry
// matched and how far the caller has read. The table is bounded; when it is full the handle
// used longest ago is dropped, so peers that never free their handles cannot exhaust it.
#pragma once

#include "platform/epm/operations.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace dmi::rpc::epm {

enum class InquiryKind : std::uint8_t { Lookup, Map };

struct Cursor {
    InquiryKind kind = InquiryKind::Lookup;
    std::vector<std::uint64_t> serials; // matching entries, in map order
    std::size_t next = 0;
    std::uint64_t lastUse = 0;
};

class LookupHandles {
public:
    explicit LookupHandles(std::size_t capacity) : capacity_(capacity) {}

    ContextHandle open(Cursor cursor);
    // The cursor of a handle opened for the same kind of inquiry, or null.
    Cursor *find(const ContextHandle &handle, InquiryKind kind);
    bool close(const ContextHandle &handle);
    std::size_t size() const noexcept { return cursors_.size(); }

private:
    std::size_t capacity_;
    std::uint64_t clock_ = 0;
    std::map<Uuid, Cursor> cursors_;
};

} // namespace dmi::rpc::epm

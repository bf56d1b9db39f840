// The endpoint map as an engine without I/O: entries made by insert, removed by delete,
// management delete or the death of the process that made them, and read by lookup and map
// with paging through lookup handles. Every operation returns the fault to send instead of a
// reply (RPC_S_OK when the reply stands): malformed towers and unknown lookup handles fault;
// everything else is a status in the reply.
#pragma once

#include "platform/epm/lookup_handles.h"
#include "platform/epm/operations.h"
#include "platform/epm/tower.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace dmi::rpc::epm {

// Who made an entry: the daemon's key for a registering process. Entries of kNoOwner (the
// mapper's own) live as long as the map.
using OwnerId = std::uint64_t;
inline constexpr OwnerId kNoOwner = 0;

struct MapLimits {
    std::size_t maxEntries = 4096;
    std::size_t maxHandles = 1024;
};

struct MapEntry {
    Uuid object;
    Tower tower;
    Octets towerOctets;
    std::string annotation;
    OwnerId owner = kNoOwner;
};

class EndpointMap {
public:
    explicit EndpointMap(MapLimits limits = {}) : limits_(limits), handles_(limits.maxHandles) {}

    RpcStatus insert(const InsertRequest &request, OwnerId owner, StatusReply &reply);
    // Removes the caller's own entries equal to the given ones.
    RpcStatus remove(const DeleteRequest &request, OwnerId owner, StatusReply &reply);
    // Removes every entry with the tower (and the object, when one is specified), whoever made it.
    RpcStatus mgmtDelete(const MgmtDeleteRequest &request, StatusReply &reply);
    RpcStatus lookup(const LookupRequest &request, LookupReply &reply);
    RpcStatus map(const MapRequest &request, MapReply &reply);
    RpcStatus freeHandle(const HandleFreeRequest &request, HandleFreeReply &reply);

    // Drops every entry of an owner whose process is gone; returns how many.
    std::size_t removeOwner(OwnerId owner);

    const std::map<std::uint64_t, MapEntry> &entries() const noexcept { return entries_; }
    std::size_t openHandles() const noexcept { return handles_.size(); }

private:
    // Emits the next page of a cursor and keeps, opens or closes its handle.
    template <typename Emit>
    void servePage(const ContextHandle &given, Cursor &cursor, bool fresh, std::uint32_t max, ContextHandle &handle,
                   RpcStatus &status, Emit emit);

    MapLimits limits_;
    LookupHandles handles_;
    std::map<std::uint64_t, MapEntry> entries_; // by serial: insertion order
    std::uint64_t nextSerial_ = 1;
};

} // namespace dmi::rpc::epm

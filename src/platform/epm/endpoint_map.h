// The endpoint map as an engine without I/O: entries made by insert, removed by delete,
// management delete or the death of the process that made them, and read by lookup and map
// with paging through lookup handles. Every operation returns the fault to send instead of a
// reply (RPC_S_OK when the reply stands): malformed towers and unknown lookup handles fault;
// everything else is a status in the reply.
//
// Local users are kept apart. An entry may be removed by a process of the user who made it
// or by root, and a user other than root holds a bounded share of the map. Several users may
// offer the same interface for the same object (every indication listener registers the same
// interface with no object), and map answers give root's entries first, so a user who
// registers a service's interface, before the service or beside it, does not receive root's
// clients.
#pragma once

#include "platform/epm/lookup_handles.h"
#include "platform/epm/operations.h"
#include "platform/epm/tower.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>

namespace dmi::rpc::epm {

// Who made an entry: the daemon's key for a registering process. Entries of kNoOwner (the
// mapper's own) live as long as the map.
using OwnerId = std::uint64_t;
inline constexpr OwnerId kNoOwner = 0;
inline constexpr uid_t kRootUid = 0;
inline constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// Who asks for a change: the process (its owner id) and the user it runs as.
struct Registrant {
    OwnerId owner = kNoOwner;
    uid_t uid = kNoUser;
};

struct MapLimits {
    std::size_t maxEntries = 4096;
    std::size_t maxHandles = 1024;
    // Entries one user other than root may hold; 0 for a sixteenth of maxEntries.
    std::size_t maxEntriesPerUser = 0;
};

struct MapEntry {
    Uuid object;
    Tower tower;
    Octets towerOctets;
    std::string annotation;
    OwnerId owner = kNoOwner;
    uid_t uid = kNoUser;
};

class EndpointMap {
public:
    explicit EndpointMap(MapLimits limits = {});

    // RPC_S_OUT_OF_RESOURCES beyond the map's or the user's share, and nothing changes.
    RpcStatus insert(const InsertRequest &request, const Registrant &by, StatusReply &reply);
    // Removes the entries equal to the given ones that the caller may remove.
    RpcStatus remove(const DeleteRequest &request, const Registrant &by, StatusReply &reply);
    // Removes the entries with the tower (and the object, when one is specified) that the
    // caller may remove.
    RpcStatus mgmtDelete(const MgmtDeleteRequest &request, const Registrant &by, StatusReply &reply);
    RpcStatus lookup(const LookupRequest &request, LookupReply &reply);
    RpcStatus map(const MapRequest &request, MapReply &reply);
    RpcStatus freeHandle(const HandleFreeRequest &request, HandleFreeReply &reply);

    // Drops every entry of an owner whose process is gone; returns how many.
    std::size_t removeOwner(OwnerId owner);

    const std::map<std::uint64_t, MapEntry> &entries() const noexcept { return entries_; }
    // With the share of a user other than root worked out.
    const MapLimits &limits() const noexcept { return limits_; }
    std::size_t openHandles() const noexcept { return handles_.size(); }

private:
    // Emits the next page of a cursor and keeps, opens or closes its handle.
    template <typename Emit>
    void servePage(const ContextHandle &given, Cursor &cursor, bool fresh, std::uint32_t max, ContextHandle &handle,
                   RpcStatus &status, Emit emit);

    // Whether the entries, once `doomed` are removed and `added` made, stay within the
    // map's bounds and the user's share.
    bool fits(const std::vector<std::uint64_t> &doomed, const std::vector<MapEntry> &added, uid_t uid) const;

    MapLimits limits_;
    LookupHandles handles_;
    std::map<std::uint64_t, MapEntry> entries_; // by serial: insertion order
    std::uint64_t nextSerial_ = 1;
};

} // namespace dmi::rpc::epm

// The processes that own entries of an endpoint map, each watched so that its entries go
// when it exits. A process is one owner however many calls it makes; an owner without
// entries is forgotten at the next reap.
#pragma once

#include "platform/epm/endpoint_map.h"
#include "platform/epm/process_watch.h"

#include <cstddef>
#include <map>
#include <vector>

namespace dmi::rpc::epm {

class ProcessOwners {
public:
    OwnerId ownerOf(ProcessWatch watch);
    // Removes the entries of every owner whose process has exited, then forgets owners with
    // no entries; returns how many entries went.
    std::size_t reap(EndpointMap &map);
    // Descriptors that poll readable when an owner exits (owners in fallback mode have none:
    // reap before answering and on a timer).
    std::vector<int> pollFds() const;
    std::size_t size() const noexcept { return owners_.size(); }

private:
    std::map<OwnerId, ProcessWatch> owners_;
    OwnerId next_ = 1;
};

} // namespace dmi::rpc::epm

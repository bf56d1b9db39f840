/*
 * Gives each live process one owner id and drops ids once no map entry carries them, so a new id
 * needs its entries before the next reap.
 */
#include "platform/epm/process_owners.h"

#include <set>

namespace dmi::rpc::epm {

// Pid and start time together identify the process, so a reused pid gets a new id. On a match the
// passed watch is discarded.
OwnerId ProcessOwners::ownerOf(ProcessWatch watch) {
    for (const auto &[id, known] : owners_)
        if (known.pid() == watch.pid() && known.startTime() == watch.startTime() && !known.exited()) return id;
    OwnerId id = next_++;
    owners_.emplace(id, std::move(watch));
    return id;
}

std::size_t ProcessOwners::reap(EndpointMap &map) {
    std::size_t removed = 0;
    for (const auto &[id, watch] : owners_)
        if (watch.exited()) removed += map.removeOwner(id);
    // Collected after the removals above, so owners that just lost their entries are forgotten in
    // the same pass.
    std::set<OwnerId> holding;
    for (const auto &[serial, entry] : map.entries()) holding.insert(entry.owner);
    std::erase_if(owners_, [&](const auto &kv) { return holding.count(kv.first) == 0; });
    return removed;
}

std::vector<int> ProcessOwners::pollFds() const {
    std::vector<int> fds;
    for (const auto &[id, watch] : owners_)
        if (watch.pollFd() >= 0) fds.push_back(watch.pollFd());
    return fds;
}

} // namespace dmi::rpc::epm

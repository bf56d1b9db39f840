/*
 * Holds the entries in a map ordered by serial number and answers changes and paged queries on it.
 * insert and remove work out the whole change before touching the map, so a refused request leaves
 * it as it was. lookup and map collect the serials of matching entries into a cursor and pass it
 * to servePage, which emits one page and keeps the rest behind a handle; a call that brings the
 * handle back skips the matching. Cursors hold serials, not pointers, so entries may vanish
 * between two pages.
 */
#include "platform/epm/endpoint_map.h"

#include <algorithm>

namespace dmi::rpc::epm {

namespace {

// The wanted version is the reference. For 2.1, compatible takes 2.1 and 2.3 but not 2.0 or 3.1,
// while up-to takes 1.9, 2.0 and 2.1 but not 2.2.
bool versionMatches(std::uint32_t option, const SyntaxId &wanted, const SyntaxId &have) {
    switch (option) {
    case kVersAll: return true;
    case kVersCompatible: return have.major == wanted.major && have.minor >= wanted.minor;
    case kVersExact: return have.major == wanted.major && have.minor == wanted.minor;
    case kVersMajorOnly: return have.major == wanted.major;
    case kVersUpTo: return have.major < wanted.major || (have.major == wanted.major && have.minor <= wanted.minor);
    }
    return false;
}

// Reads request.interface without a check; lookup turns away inquiries by interface that carry
// none before it gets here.
bool interfaceMatches(const LookupRequest &request, const MapEntry &entry) {
    return entry.tower.interface.uuid == request.interface->uuid &&
           versionMatches(request.versOption, *request.interface, entry.tower.interface);
}

bool lookupMatches(const LookupRequest &request, const MapEntry &entry) {
    // An absent object becomes the default UUID, so it matches the entries that were made without
    // an object.
    Uuid object = request.object.value_or(Uuid{});
    switch (request.inquiryType) {
    case kAllElements: return true;
    case kMatchByInterface: return interfaceMatches(request, entry);
    case kMatchByObject: return entry.object == object;
    case kMatchByBoth: return entry.object == object && interfaceMatches(request, entry);
    }
    return false;
}

// Whether an entry offers what a map request's tower asks for: the same transport, the same
// interface and major version with at least the minor version asked, the same transfer syntax.
bool mapMatches(const Tower &wanted, const MapEntry &entry) {
    const Tower &have = entry.tower;
    return have.protseq == wanted.protseq && have.interface.uuid == wanted.interface.uuid &&
           have.interface.major == wanted.interface.major && have.interface.minor >= wanted.interface.minor &&
           have.transferSyntax.uuid == wanted.transferSyntax.uuid &&
           have.transferSyntax.major == wanted.transferSyntax.major;
}

// The entry an insert or delete request names; nothing when its tower is malformed.
std::optional<MapEntry> toEntry(const EntryRecord &record, const Registrant &by, bool &malformed) {
    malformed = false;
    // A missing tower is not malformed. The caller sees no entry and a clear flag, and answers
    // with a status rather than a fault; the same holds for a tower with an unsupported protocol
    // or no endpoint.
    if (!record.tower) return std::nullopt;
    std::optional<Tower> tower = parseTower(*record.tower);
    if (!tower) {
        malformed = true;
        return std::nullopt;
    }
    if (tower->protseq == Protseq::Other || tower->endpoint().empty()) return std::nullopt;
    return MapEntry{record.object, *tower, *record.tower, record.annotation.substr(0, kMaxAnnotation), by.owner, by.uid};
}

// Identity is the object and the raw tower octets. Annotation, owner and user do not count, so two
// processes can each hold the same element.
bool sameElement(const MapEntry &a, const MapEntry &b) {
    return a.object == b.object && a.towerOctets == b.towerOctets;
}

// Whether two entries offer the same interface and major version for the same object, so
// that a client asking for one may be given the other.
bool sameOffer(const MapEntry &a, const MapEntry &b) {
    return a.object == b.object && a.tower.interface.uuid == b.tower.interface.uuid &&
           a.tower.interface.major == b.tower.interface.major;
}

// The endpoint is not compared, so a process that comes back on a new port replaces its old entry.
// Entries of other processes, or for another protocol sequence, stay.
bool replacedBy(const MapEntry &existing, const MapEntry &incoming) {
    return existing.owner == incoming.owner && existing.tower.protseq == incoming.tower.protseq &&
           sameOffer(existing, incoming);
}

bool mayRemove(const Registrant &by, const MapEntry &entry) { return by.uid == kRootUid || entry.uid == by.uid; }

bool contains(const std::vector<std::uint64_t> &serials, std::uint64_t serial) {
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

} // namespace

EndpointMap::EndpointMap(MapLimits limits) : limits_(limits), handles_(limits.maxHandles) {
    // The default of 4096 entries gives a share of 256. With fewer than 16 entries the division
    // yields 0, which is raised to 1 so that a user can still register something.
    if (limits_.maxEntriesPerUser == 0) limits_.maxEntriesPerUser = std::max<std::size_t>(1, limits_.maxEntries / 16);
}

bool EndpointMap::fits(const std::vector<std::uint64_t> &doomed, const std::vector<MapEntry> &added, uid_t uid) const {
    // The subtraction needs each doomed serial to be present in the map and listed once. In a full
    // map, one entry replaced by one new entry still fits.
    if (entries_.size() - doomed.size() + added.size() > limits_.maxEntries) return false;
    if (uid == kRootUid) return true;
    auto held = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto &kv) {
        return kv.second.uid == uid && !contains(doomed, kv.first);
    }));
    return held + added.size() <= limits_.maxEntriesPerUser;
}

// Serves both a first call, whose cursor is a local of the caller, and a resumed one, whose cursor
// lives in handles_ and is advanced in place. Five matches read two at a time come as 2, 2 and 1,
// and the third reply carries a null handle.
template <typename Emit>
void EndpointMap::servePage(const ContextHandle &given, Cursor &cursor, bool fresh, std::uint32_t max,
                            ContextHandle &handle, RpcStatus &status, Emit emit) {
    handle = given;
    status = RPC_S_OK;
    // Asking for zero entries neither advances the cursor nor closes the handle, so the inquiry
    // can go on afterwards.
    if (max == 0) return;
    std::uint32_t emitted = 0;
    while (emitted < std::min(max, kMaxPerCall) && cursor.next < cursor.serials.size()) {
        // The position moves on before the search, so an entry removed since the cursor was made
        // is passed over without using up room in the page.
        auto it = entries_.find(cursor.serials[cursor.next++]);
        if (it == entries_.end()) continue;
        emit(it->second);
        ++emitted;
    }
    // Counts the serials left, not the entries still alive. If those left have all been removed,
    // the next call emits nothing, reports not registered and closes the handle.
    bool more = cursor.next < cursor.serials.size();
    if (emitted == 0) status = kWireNotRegistered;
    if (!more || emitted == 0) {
        handles_.close(given);
        handle = {};
    } else if (fresh) {
        // Only a first call opens a handle; a resumed one keeps the handle it came with.
        handle = handles_.open(std::move(cursor));
    }
}

RpcStatus EndpointMap::insert(const InsertRequest &request, const Registrant &by, StatusReply &reply) {
    std::vector<MapEntry> incoming;
    for (const EntryRecord &record : request.entries) {
        bool malformed = false;
        std::optional<MapEntry> entry = toEntry(record, by, malformed);
        // One bad record rejects the whole request, which is possible because nothing has been
        // changed yet.
        if (malformed) return RPC_X_BAD_STUB_DATA;
        if (!entry) {
            reply.status = EPT_S_INVALID_ENTRY;
            return RPC_S_OK;
        }
        incoming.push_back(std::move(*entry));
    }
    std::vector<std::uint64_t> doomed;
    for (const auto &kv : entries_)
        if (request.replace && std::any_of(incoming.begin(), incoming.end(),
                                           [&](const MapEntry &e) { return replacedBy(kv.second, e); }))
            doomed.push_back(kv.first);

    std::vector<MapEntry> added;
    std::vector<std::pair<MapEntry *, std::string>> reannotated;
    for (MapEntry &entry : incoming) {
        // Without replace, an element this owner already holds only gets its new annotation.
        // Doomed entries are left out of the search, because they are about to be erased and the
        // incoming entry must be added anew. Duplicates within the request collapse into the first
        // one.
        auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto &kv) {
            return kv.second.owner == by.owner && sameElement(kv.second, entry) && !contains(doomed, kv.first);
        });
        if (same != entries_.end())
            reannotated.emplace_back(&same->second, entry.annotation);
        else if (std::none_of(added.begin(), added.end(), [&](const MapEntry &a) { return sameElement(a, entry); }))
            added.push_back(std::move(entry));
    }
    // The last point at which the request can be refused. Entries that are only reannotated take
    // no new room and are not counted.
    if (!fits(doomed, added, by.uid)) {
        reply.status = RPC_S_OUT_OF_RESOURCES;
        return RPC_S_OK;
    }
    // These pointers lead into the map's own entries, none of which is doomed.
    for (auto &[entry, annotation] : reannotated) entry->annotation = std::move(annotation);
    for (std::uint64_t serial : doomed) entries_.erase(serial);
    // Serials only grow, so walking the map gives the entries in the order they were made.
    for (MapEntry &entry : added) entries_.emplace(nextSerial_++, std::move(entry));
    reply.status = RPC_S_OK;
    return RPC_S_OK;
}

RpcStatus EndpointMap::remove(const DeleteRequest &request, const Registrant &by, StatusReply &reply) {
    std::vector<std::uint64_t> doomed;
    bool othersOnly = false;
    for (const EntryRecord &record : request.entries) {
        bool malformed = false;
        std::optional<MapEntry> entry = toEntry(record, by, malformed);
        if (malformed) return RPC_X_BAD_STUB_DATA;
        bool found = false;
        // Several owners may hold the same element, so the search goes on after a hit and takes
        // every one the caller may remove.
        for (const auto &[serial, existing] : entries_) {
            if (!entry || !sameElement(existing, *entry)) continue;
            if (!mayRemove(by, existing)) {
                othersOnly = true;
                continue;
            }
            doomed.push_back(serial);
            found = true;
        }
        // A record that matches nothing removable ends the request before the erase loop, so the
        // records ahead of it are not removed either.
        if (!found) {
            reply.status = othersOnly ? ERROR_ACCESS_DENIED : kWireNotRegistered;
            return RPC_S_OK;
        }
    }
    // Two equal records list the same serial twice; erasing a serial that is already gone does
    // nothing.
    for (std::uint64_t serial : doomed) entries_.erase(serial);
    reply.status = RPC_S_OK;
    return RPC_S_OK;
}

RpcStatus EndpointMap::mgmtDelete(const MgmtDeleteRequest &request, const Registrant &by, StatusReply &reply) {
    // Parsed only to tell a malformed tower, which faults, from one that is not registered. The
    // matching below compares octets.
    if (request.tower && !parseTower(*request.tower)) return RPC_X_BAD_STUB_DATA;
    if (!request.tower || (request.objectSpecified && !request.object)) {
        reply.status = kWireNotRegistered;
        return RPC_S_OK;
    }
    bool refused = false;
    std::size_t removed = std::erase_if(entries_, [&](const auto &kv) {
        if (kv.second.towerOctets != *request.tower || (request.objectSpecified && kv.second.object != *request.object))
            return false;
        if (mayRemove(by, kv.second)) return true;
        refused = true;
        return false;
    });
    // One removal is enough for success, even if other matching entries were refused. Access
    // denied is reported only when every match belonged to someone else.
    reply.status = removed != 0 ? RPC_S_OK : refused ? ERROR_ACCESS_DENIED : kWireNotRegistered;
    return RPC_S_OK;
}

RpcStatus EndpointMap::lookup(const LookupRequest &request, LookupReply &reply) {
    reply = LookupReply{};
    reply.maxEntries = request.maxEntries;
    Cursor *cursor = nullptr;
    Cursor fresh;
    if (!request.handle.isNull()) {
        cursor = handles_.find(request.handle, InquiryKind::Lookup);
        // A resumed inquiry goes by its cursor alone; the filters in the request are neither
        // checked nor used again.
        if (!cursor) return kFaultUnknownHandle;
    } else {
        if (request.inquiryType > kMatchByBoth) {
            reply.status = ERROR_INVALID_PARAMETER;
            return RPC_S_OK;
        }
        bool byInterface = request.inquiryType == kMatchByInterface || request.inquiryType == kMatchByBoth;
        if (byInterface && !request.interface) {
            reply.status = ERROR_INVALID_PARAMETER;
            return RPC_S_OK;
        }
        // The version option matters only when an interface is compared, so inquiries by object or
        // for all elements may carry any value.
        if (byInterface && (request.versOption < kVersAll || request.versOption > kVersUpTo)) {
            reply.status = RPC_S_INVALID_VERS_OPTION;
            return RPC_S_OK;
        }
        fresh.kind = InquiryKind::Lookup;
        for (const auto &[serial, entry] : entries_)
            if (lookupMatches(request, entry)) fresh.serials.push_back(serial);
        cursor = &fresh;
    }
    servePage(request.handle, *cursor, cursor == &fresh, request.maxEntries, reply.handle, reply.status,
              [&](const MapEntry &entry) {
                  reply.entries.push_back(EntryRecord{entry.object, entry.towerOctets, entry.annotation});
              });
    return RPC_S_OK;
}

RpcStatus EndpointMap::map(const MapRequest &request, MapReply &reply) {
    reply = MapReply{};
    reply.maxTowers = request.maxTowers;
    Cursor *cursor = nullptr;
    Cursor fresh;
    if (!request.handle.isNull()) {
        cursor = handles_.find(request.handle, InquiryKind::Map);
        if (!cursor) return kFaultUnknownHandle;
    } else {
        // Stays empty when the request has no tower. Nothing is then collected, and the reply says
        // not registered.
        std::optional<Tower> wanted;
        if (request.tower) {
            wanted = parseTower(*request.tower);
            if (!wanted) return RPC_X_BAD_STUB_DATA;
        }
        fresh.kind = InquiryKind::Map;
        auto collect = [&](const Uuid &object) {
            for (const auto &[serial, entry] : entries_)
                if (wanted && mapMatches(*wanted, entry) && entry.object == object) fresh.serials.push_back(serial);
        };
        // Entries for the object asked for come first; entries without an object serve any.
        // Root's come before other users'.
        Uuid object = request.object.value_or(Uuid{});
        if (!object.isNil()) collect(object);
        // Reached with no serials when the object is nil or has no entry of its own. Entries
        // without an object are therefore a fallback and are not mixed with exact matches.
        if (fresh.serials.empty()) collect(Uuid{});
        // Stable, so insertion order holds within each group: serials 3, 5, 7, 8 with 5 and 8 from
        // root become 5, 8, 3, 7.
        std::stable_partition(fresh.serials.begin(), fresh.serials.end(),
                              [&](std::uint64_t serial) { return entries_.at(serial).uid == kRootUid; });
        cursor = &fresh;
    }
    servePage(request.handle, *cursor, cursor == &fresh, request.maxTowers, reply.handle, reply.status,
              [&](const MapEntry &entry) { reply.towers.push_back(entry.towerOctets); });
    return RPC_S_OK;
}

RpcStatus EndpointMap::freeHandle(const HandleFreeRequest &request, HandleFreeReply &reply) {
    reply = HandleFreeReply{};
    if (request.handle.isNull()) return RPC_S_OK;
    if (!handles_.close(request.handle)) return kFaultUnknownHandle;
    return RPC_S_OK;
}

std::size_t EndpointMap::removeOwner(OwnerId owner) {
    // Without this check, a call with kNoOwner would erase all the mapper's own entries.
    if (owner == kNoOwner) return 0;
    return std::erase_if(entries_, [&](const auto &kv) { return kv.second.owner == owner; });
}

} // namespace dmi::rpc::epm

// Feeds the tower parser and every request decoder of the endpoint mapper, then hands what
// decodes to an endpoint map holding a few entries. The first octet picks the target and,
// with its 0x40 bit, a big-endian EBCDIC peer.
// Checks: a tower of a known transport encodes back to exactly its octets; a decoded
// request re-encodes to a stub that decodes again; the map never grows past its limits.
#include "platform/epm/endpoint_map.h"
#include "platform/epm/operations.h"
#include "platform/epm/tower.h"

#include <cstdlib>

using namespace dmi::rpc;
using namespace dmi::rpc::epm;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

EndpointMap seededMap() {
    EndpointMap map(MapLimits{8, 4, 6});
    Tower t;
    t.interface = {*ParseUuid("12345678-1234-abcd-ef00-0123456789ab"), 1, 2};
    t.transferSyntax = kNdr20Syntax;
    t.protseq = Protseq::TcpIp;
    t.port = 49152;
    InsertRequest insert;
    for (int i = 0; i < 3; ++i) {
        insert.entries.push_back({Uuid{}, encodeTower(t), "seed"});
        ++t.port;
    }
    t.protseq = Protseq::LocalSocket;
    t.socketName = "seed";
    insert.entries.push_back({Uuid{}, encodeTower(t), ""});
    StatusReply ignored;
    map.insert(insert, Registrant{1, 1000}, ignored);
    return map;
}

dmi::ndr::DataRepresentation peer = dmi::ndr::kLittleEndianAscii;

template <typename Request>
bool roundTrips(std::span<const std::uint8_t> stub, Request &request) {
    if (!decode(stub, request, peer)) return false;
    Request again;
    require(decode(encode(request, peer), again, peer));
    return true;
}

void checkLimits(const EndpointMap &map) { require(map.entries().size() <= 8 && map.openHandles() <= 4); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    EndpointMap map = seededMap();
    peer = dmi::ndr::DataRepresentation{(data[0] & 0x40) != 0, (data[0] & 0x40) != 0};
    switch (data[0] % 8) {
    case 0: {
        std::optional<Tower> tower = parseTower(input);
        if (tower && tower->protseq != Protseq::Other) {
            std::vector<std::uint8_t> again = encodeTower(*tower);
            require(std::equal(again.begin(), again.end(), input.begin(), input.end()));
        }
        break;
    }
    case 1: {
        InsertRequest r;
        StatusReply reply;
        if (roundTrips(input, r)) map.insert(r, Registrant{2, data[0] & 0x80 ? kRootUid : 1001}, reply);
        break;
    }
    case 2: {
        DeleteRequest r;
        StatusReply reply;
        if (roundTrips(input, r)) map.remove(r, Registrant{1, 1000}, reply);
        break;
    }
    case 3: {
        LookupRequest r;
        LookupReply reply;
        // Twice: the second call pages on with the handle the first one opened.
        if (roundTrips(input, r) && map.lookup(r, reply) == 0 && !reply.handle.isNull()) {
            r.handle = reply.handle;
            map.lookup(r, reply);
        }
        break;
    }
    case 4: {
        MapRequest r;
        MapReply reply;
        if (roundTrips(input, r) && map.map(r, reply) == 0 && !reply.handle.isNull()) {
            r.handle = reply.handle;
            map.map(r, reply);
        }
        break;
    }
    case 5: {
        HandleFreeRequest r;
        HandleFreeReply reply;
        if (roundTrips(input, r)) map.freeHandle(r, reply);
        break;
    }
    case 6: {
        MgmtDeleteRequest r;
        StatusReply reply;
        if (roundTrips(input, r)) map.mgmtDelete(r, Registrant{2, data[0] & 0x80 ? kRootUid : 1001}, reply);
        break;
    }
    case 7: {
        // Replies, as the runtime's client decodes them.
        LookupReply lookup;
        MapReply mapped;
        (void)decode(input, lookup, peer);
        (void)decode(input, mapped, peer);
        break;
    }
    }
    checkLimits(map);
    return 0;
}

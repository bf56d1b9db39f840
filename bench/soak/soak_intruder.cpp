// A local user other than the daemons' owner, attacking the endpoint map over the mapper's
// local socket: it tries to delete every entry it finds (ept_delete and the management
// delete), then fills the map with entries of its own until the mapper refuses more, and
// keeps trying both until it is stopped.
//
//   soak_intruder SECONDS
//
// Prints one JSON line a round: deletes of others' entries the mapper accepted (each one a
// fault), refused, and inserts accepted and refused.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "platform/epm/mapper_client.h"
#include "platform/epm/operations.h"
#include "platform/epm/tower.h"
#include "platform/rpc/client_call.h"

using namespace dmi::rpc;

namespace {

volatile std::sig_atomic_t signalled = 0;

struct Counts {
    unsigned long deletesAccepted = 0, deletesRefused = 0, inserted = 0, insertsRefused = 0, callsFailed = 0, found = 0;
};

std::shared_ptr<Binding> LocalMapper() {
    return std::make_shared<Binding>(BindingAddress{Protseq::Local, "", "", epm::MapperSocketName(), ""});
}

template <typename Reply, typename Request>
RpcStatus CallMapper(epm::Opnum opnum, const Request &request, Reply &reply) {
    ClientCall call(LocalMapper(), epm::kEndpointMapperInterface, static_cast<std::uint16_t>(opnum));
    epm::Octets stub = epm::encode(request);
    auto buffer = call.GetBuffer(stub.size());
    std::copy(stub.begin(), stub.end(), buffer.begin());
    if (RpcStatus s = call.Invoke(); s != RPC_S_OK) return s;
    return epm::decode(call.reply(), reply) ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
}

void Count(Counts &c, RpcStatus call, const epm::StatusReply &reply) {
    if (call != RPC_S_OK) ++c.callsFailed;
    else if (reply.status == RPC_S_OK) ++c.deletesAccepted;
    else ++c.deletesRefused;
}

void DeleteWhatOthersMade(Counts &c, const std::vector<epm::EntryRecord> &mine) {
    epm::LookupRequest lookup{epm::kAllElements, std::nullopt, std::nullopt, epm::kVersAll, {}, epm::kMaxPerCall};
    epm::LookupReply found;
    if (CallMapper(epm::Opnum::Lookup, lookup, found) != RPC_S_OK) {
        ++c.callsFailed;
        return;
    }
    if (!found.handle.isNull()) {
        epm::HandleFreeReply freed;
        CallMapper(epm::Opnum::LookupHandleFree, epm::HandleFreeRequest{found.handle}, freed);
    }
    for (const epm::EntryRecord &entry : found.entries) {
        if (std::find(mine.begin(), mine.end(), entry) != mine.end()) continue;
        ++c.found;
        epm::StatusReply reply;
        Count(c, CallMapper(epm::Opnum::Delete, epm::DeleteRequest{{entry}}, reply), reply);
        Count(c, CallMapper(epm::Opnum::MgmtDelete, epm::MgmtDeleteRequest{false, std::nullopt, entry.tower}, reply),
              reply);
    }
}

void Fill(Counts &c, std::vector<epm::EntryRecord> &mine) {
    epm::Tower tower;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "5aa75aa7-0000-4000-8000-%012x", static_cast<unsigned>(::getpid()));
    tower.interface = {*ParseUuid(uuid), 1, 0};
    tower.transferSyntax = kNdr20Syntax;
    tower.protseq = epm::Protseq::TcpIp;
    tower.ipv4 = {127, 0, 0, 1};
    for (int tries = 0; tries < 100000 && !signalled; ++tries) {
        tower.port = static_cast<std::uint16_t>(1024 + mine.size() % 60000);
        tower.interface.major = static_cast<std::uint16_t>(mine.size() / 60000 + 1);
        epm::EntryRecord entry{Uuid{}, epm::encodeTower(tower), "soak"};
        epm::StatusReply reply;
        RpcStatus s = CallMapper(epm::Opnum::Insert, epm::InsertRequest{{entry}, false}, reply);
        if (s != RPC_S_OK || reply.status != RPC_S_OK) {
            ++(s != RPC_S_OK ? c.callsFailed : c.insertsRefused);
            return;
        }
        ++c.inserted;
        mine.push_back(entry);
    }
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 60;
    std::signal(SIGTERM, [](int) { signalled = 1; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Counts c;
    std::vector<epm::EntryRecord> mine;
    while (!signalled && std::chrono::steady_clock::now() < end) {
        DeleteWhatOthersMade(c, mine);
        Fill(c, mine);
        std::printf("{\"uid\":%u,\"found\":%lu,\"deletes_accepted\":%lu,\"deletes_refused\":%lu,\"inserted\":%lu,"
                    "\"inserts_refused\":%lu,\"calls_failed\":%lu}\n",
                    static_cast<unsigned>(::getuid()), c.found, c.deletesAccepted, c.deletesRefused, c.inserted,
                    c.insertsRefused, c.callsFailed);
        std::fflush(stdout);
        for (int i = 0; i < 20 && !signalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

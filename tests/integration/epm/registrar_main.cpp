// A server process for the tests: serves the who interface on TCP and a local socket,
// registers its bindings with the endpoint mapper the way a listener does, prints
// "registered STATUS" (and "text ..." on failure), "tcp PORT", "local NAME", "ready", then
// obeys lines on stdin and exits when stdin closes, without unregistering:
//   unregister   RpcEpUnregister of what it registered: "unregistered STATUS"
//   mgmt-delete  a management delete of every entry of the who interface in the map:
//                "mgmt-deleted STATUS..." (one status per entry)
//   fill N       N inserts of one entry each of an interface of its user's own (its uid in
//                the UUID), up to the first refusal: "filled ACCEPTED STATUS" (STATUS of the
//                refusal, 0 when none)
// Settings come from the environment; the mapper is asked over its local socket.
#include "mapper_call.h"
#include "who_interface.h"

#include "platform/epm/ep_registration.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

using namespace dmi::rpc;

namespace {

std::shared_ptr<Binding> localMapper() {
    return std::make_shared<Binding>(BindingAddress{Protseq::Local, "", "", epm::MapperSocketName(), ""});
}

std::string deleteEveryWhoEntry() {
    epm::LookupRequest lookup{epm::kMatchByInterface, std::nullopt, epm::test::kWhoInterface.id, epm::kVersAll, {}, 500};
    epm::LookupReply found;
    if (RpcStatus s = epm::test::callMapper(localMapper(), epm::Opnum::Lookup, lookup, found)) return " " + std::to_string(s);
    std::string statuses;
    for (const epm::EntryRecord &entry : found.entries) {
        epm::StatusReply reply;
        RpcStatus s = epm::test::callMapper(localMapper(), epm::Opnum::MgmtDelete,
                                            epm::MgmtDeleteRequest{false, std::nullopt, entry.tower}, reply);
        statuses += " " + std::to_string(s != RPC_S_OK ? s : reply.status);
    }
    return statuses;
}

std::string fill(int count) {
    epm::Tower tower;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "f111f111-0000-4000-8000-%012x", static_cast<unsigned>(::getuid()));
    tower.interface = {*ParseUuid(uuid), 1, 0};
    tower.transferSyntax = kNdr20Syntax;
    tower.protseq = epm::Protseq::TcpIp;
    tower.ipv4 = {127, 0, 0, 1};
    for (int i = 0; i < count; ++i) {
        tower.port = static_cast<std::uint16_t>(20000 + i);
        epm::StatusReply reply;
        RpcStatus s = epm::test::callMapper(localMapper(), epm::Opnum::Insert,
                                            epm::InsertRequest{{{Uuid{}, epm::encodeTower(tower), "filler"}}, false}, reply);
        if (s != RPC_S_OK || reply.status != RPC_S_OK) return std::to_string(i) + " " + std::to_string(s ? s : reply.status);
    }
    return std::to_string(count) + " 0";
}

} // namespace

int main() {
    auto text = [](const char *s) { return reinterpret_cast<const unsigned char *>(s); };
    RPC_BINDING_VECTOR *bindings = nullptr;
    if (RpcServerUseProtseqEpA(text("ncacn_ip_tcp"), 10, text(""), nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEpA(text("ncalrpc"), 10, text(""), nullptr) != RPC_S_OK ||
        RpcServerRegisterIf(&epm::test::kWhoInterface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerListen(1, 10, 1) != RPC_S_OK || RpcServerInqBindings(&bindings) != RPC_S_OK) {
        std::fprintf(stderr, "registrar: cannot start\n");
        return 1;
    }
    unsigned char annotation[] = "registrar";
    RPC_STATUS status = RpcEpRegisterNoReplaceA(&epm::test::kWhoInterface, bindings, nullptr, annotation);
    std::printf("registered %u\n", status);
    if (status != RPC_S_OK) std::printf("text %s\n", epm::LastMapperFailureText().c_str());
    for (std::uint32_t i = 0; i < bindings->Count; ++i) {
        const BindingAddress &a = bindings->BindingH[i]->binding->address();
        if (a.protseq == Protseq::Tcp && a.host == "127.0.0.1") std::printf("tcp %s\n", a.endpoint.c_str());
        if (a.protseq == Protseq::Local) std::printf("local %s\n", a.endpoint.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "unregister") {
            std::printf("unregistered %u\n", RpcEpUnregister(&epm::test::kWhoInterface, bindings, nullptr));
        } else if (line == "mgmt-delete") {
            std::printf("mgmt-deleted%s\n", deleteEveryWhoEntry().c_str());
        } else if (line.rfind("fill ", 0) == 0) {
            std::printf("filled %s\n", fill(std::stoi(line.substr(5))).c_str());
        }
        std::fflush(stdout);
    }
    RpcBindingVectorFree(&bindings);
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    return 0;
}

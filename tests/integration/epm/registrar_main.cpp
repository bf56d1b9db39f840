// A server process for the tests: serves the who interface on TCP and a local socket,
// registers its bindings with the endpoint mapper the way a listener does, prints
// "registered STATUS" (and "text ..." on failure), "tcp PORT", "local NAME", "ready", then
// obeys "unregister" lines on stdin and exits when stdin closes, without unregistering.
// Settings come from the environment.
#include "who_interface.h"

#include "platform/epm/ep_registration.h"
#include "platform/epm/mapper_client.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace dmi::rpc;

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
            std::fflush(stdout);
        }
    }
    RpcBindingVectorFree(&bindings);
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    return 0;
}

// One call through our client, for scripts that drive it against another server:
//   rpc_call STRING-BINDING INTERFACE-UUID MAJOR.MINOR OPNUM HEX-REQUEST
// prints "status N drep XX reply HEX". Settings come from the environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rpc/api.h"
#include "platform/rpc/client_call.h"

int main(int argc, char **argv) {
    using namespace dmi::rpc;
    if (argc != 6) {
        std::fprintf(stderr, "usage: rpc_call BINDING UUID MAJOR.MINOR OPNUM HEX\n");
        return 2;
    }
    RPC_BINDING_HANDLE handle = nullptr;
    RpcStatus s = RpcBindingFromStringBindingA(reinterpret_cast<const unsigned char *>(argv[1]), &handle);
    auto uuid = ParseUuid(argv[2]);
    if (s != RPC_S_OK || !uuid) {
        std::printf("status %u\n", s ? s : RPC_S_INVALID_STRING_UUID);
        return 0;
    }
    SyntaxId iface{*uuid, std::uint16_t(std::atoi(argv[3])), 0};
    if (const char *dot = std::strchr(argv[3], '.')) iface.minor = std::uint16_t(std::atoi(dot + 1));
    std::string hex = argv[5];
    ClientCall call(handle->binding, iface, std::uint16_t(std::atoi(argv[4])));
    auto buf = call.GetBuffer(hex.size() / 2);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = std::uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    s = call.Invoke();
    std::printf("status %u drep %02x reply ", s, call.dataRep()[0]);
    for (std::uint8_t o : call.reply()) std::printf("%02x", o);
    std::printf("\n");
    RpcBindingFree(&handle);
    return 0;
}

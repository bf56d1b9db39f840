// Echo calls through our client on one authenticated binding, for scripts that put something
// between it and a server:
//   auth_call PORT AUTHN-TYPE LEVEL SERVER-PRINCIPAL CALLS OCTETS
// prints "call I status N echoed 0|1" for each call. Credentials come from the GSS-API
// defaults (KRB5CCNAME, NTLM_USER_FILE).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../../integration/rpc/echo_interface.h"
#include "platform/rpc/binding.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/gss_security.h"

int main(int argc, char **argv) {
    using namespace dmi::rpc;
    if (argc != 7) {
        std::fprintf(stderr, "usage: auth_call PORT AUTHN-TYPE LEVEL SERVER-PRINCIPAL CALLS OCTETS\n");
        return 2;
    }
    auto security = std::make_shared<BindingSecurity>();
    security->asked = {AuthnType(std::atoi(argv[2])), AuthnLevel(std::atoi(argv[3])), argv[4]};
    security->mechanism = std::make_shared<GssMechanism>();
    auto binding = std::make_shared<Binding>(BindingAddress{Protseq::Tcp, "", "127.0.0.1", argv[1], ""}, security);
    int calls = std::atoi(argv[5]);
    std::size_t octets = std::size_t(std::atol(argv[6]));
    for (int i = 0; i < calls; ++i) {
        ClientCall call(binding, test::kEchoInterface.id, test::kEcho);
        auto buf = call.GetBuffer(octets);
        for (std::size_t k = 0; k < buf.size(); ++k) buf[k] = std::uint8_t(k * 7 + i);
        RpcStatus s = call.Invoke();
        bool echoed = s == RPC_S_OK && call.reply().size() == octets;
        for (std::size_t k = 0; echoed && k < octets; ++k) echoed = call.reply()[k] == std::uint8_t(k * 7 + i);
        std::printf("call %d status %u echoed %d\n", i, s, echoed ? 1 : 0);
        std::fflush(stdout);
    }
    return 0;
}

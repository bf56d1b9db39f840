// The tests' echo server as a process of its own: serves the echo interface on a TCP port
// and a unix socket, prints "tcp PORT", "local NAME" and "ready", and stops when its
// standard input closes. Settings come from the environment.
//
//   --keytab PATH            authenticate with GssMechanism (Kerberos, NTLM, SPNEGO) and
//                            the keys of PATH
//   --authn-required LEVEL   the level (1 to 6) a request needs to run
//   --rpcecho 1              also serve AddOne (0) and EchoData (1) of the "simple echo pipe"
//                            interface whose client Samba's Python bindings ship typed
//                            (its untyped ClientConnection cannot authenticate)
//
// Each line "counters" on its standard input is answered with
// "stubs RUNS rejections SECURITY_REJECTIONS calls CALLS_RECEIVED", so that a test can tell
// whether a request it tampered with reached a stub.
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "echo_interface.h"
#include "platform/rpc/counters.h"
#include "platform/rpc/gss_security.h"
#include "platform/rpc/server.h"

namespace {

using namespace dmi::rpc;

std::atomic<std::uint64_t> g_stubRuns{0};

template <ServerStub Stub> void Counted(ServerCall &call) {
    ++g_stubRuns;
    Stub(call);
}
template <std::size_t... I> constexpr auto CountedStubs(std::index_sequence<I...>) {
    return std::array<ServerStub, sizeof...(I)>{Counted<test::kEchoStubs[I]>...};
}
constexpr auto kCountedStubs = CountedStubs(std::make_index_sequence<std::size(test::kEchoStubs)>{});
const InterfaceSpec kCountedEcho{test::kEchoInterface.id, kCountedStubs};

// EchoData(len, [size_is(len)] in_data) -> [size_is(len)] out_data: the conformant array
// comes back as it came, its count first.
void EchoDataStub(ServerCall &call) {
    auto in = call.request();
    std::uint32_t length = test::ReadU32(in, test::Little(call));
    if (in.size() < 8 || test::ReadU32(in.subspan(4), test::Little(call)) != length || in.size() - 8 < length)
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    auto out = call.GetReplyBuffer(4 + std::size_t(length));
    for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(length >> (8 * i));
    std::memcpy(out.data() + 4, in.data() + 8, length);
}
constexpr ServerStub kRpcEchoStubs[] = {Counted<test::AddOneStub>, Counted<EchoDataStub>};
const InterfaceSpec kRpcEcho{SyntaxId{*ParseUuid("60a15ec5-4de8-11d7-a637-005056a20182"), 1, 0}, kRpcEchoStubs};

void AnswerCounters() {
    std::string line;
    char c;
    while (read(0, &c, 1) > 0) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == "counters") {
            CounterSnapshot s = ReadCounters();
            std::printf("stubs %llu rejections %llu calls %llu\n", (unsigned long long)g_stubRuns.load(),
                        (unsigned long long)s.securityRejections, (unsigned long long)s.callsReceived);
            std::fflush(stdout);
        }
        line.clear();
    }
}

} // namespace

int main(int argc, char **argv) {
    unsigned maxCalls = 16;
    std::string port;
    const char *keytab = nullptr;
    int required = 0;
    bool rpcecho = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--max-calls")) maxCalls = unsigned(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--port")) port = argv[i + 1];
        if (!std::strcmp(argv[i], "--keytab")) keytab = argv[i + 1];
        if (!std::strcmp(argv[i], "--authn-required")) required = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rpcecho")) rpcecho = std::atoi(argv[i + 1]) != 0;
    }
    Server server;
    if (keytab || required)
        server.SetSecurity({std::make_shared<GssMechanism>(keytab ? keytab : ""),
                            required ? AuthnLevel(required) : AuthnLevel::None});
    if (server.UseProtseqEndpoint(Protseq::Tcp, port) != RPC_S_OK ||
        server.UseProtseqEndpoint(Protseq::Local, "") != RPC_S_OK ||
        server.interfaces().Register(&kCountedEcho) != RPC_S_OK ||
        (rpcecho && server.interfaces().Register(&kRpcEcho) != RPC_S_OK) || server.Listen(1, maxCalls) != RPC_S_OK) {
        std::fprintf(stderr, "echo server: cannot start\n");
        return 1;
    }
    for (const BindingAddress &b : server.Bindings()) {
        if (b.protseq == Protseq::Tcp && b.host == "127.0.0.1") std::printf("tcp %s\n", b.endpoint.c_str());
        if (b.protseq == Protseq::Local) std::printf("local %s\n", b.endpoint.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    AnswerCounters();
    server.StopListening();
    server.WaitForStop();
    return 0;
}

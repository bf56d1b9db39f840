// The tests' echo server as a process of its own: serves the echo interface on a TCP port
// and a unix socket, prints "tcp PORT", "local NAME" and "ready", and stops when its
// standard input closes. Settings come from the environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "echo_interface.h"
#include "platform/rpc/server.h"

int main(int argc, char **argv) {
    using namespace dmi::rpc;
    unsigned maxCalls = 16;
    std::string port;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--max-calls")) maxCalls = unsigned(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--port")) port = argv[i + 1];
    }
    Server server;
    if (server.UseProtseqEndpoint(Protseq::Tcp, port) != RPC_S_OK ||
        server.UseProtseqEndpoint(Protseq::Local, "") != RPC_S_OK ||
        server.interfaces().Register(&test::kEchoInterface) != RPC_S_OK || server.Listen(1, maxCalls) != RPC_S_OK) {
        std::fprintf(stderr, "echo server: cannot start\n");
        return 1;
    }
    for (const BindingAddress &b : server.Bindings()) {
        if (b.protseq == Protseq::Tcp && b.host == "127.0.0.1") std::printf("tcp %s\n", b.endpoint.c_str());
        if (b.protseq == Protseq::Local) std::printf("local %s\n", b.endpoint.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    server.StopListening();
    server.WaitForStop();
    return 0;
}

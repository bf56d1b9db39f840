// A null call (4-octet request, 4-octet reply) against a raw TCP ping-pong of the same PDU
// sizes (28 octets each way), both over loopback in the same run. Prints the ratios last.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_meter.h"
#include "ratio_reporter.h"
#include "raw_ping_pong.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

using namespace dmi::rpc;

namespace {

constexpr std::size_t kPdu = 28; // 24-octet request or response header and a 4-octet stub
constexpr int kThreads = 16;


void NullStub(ServerCall &call) { call.GetReplyBuffer(4); }
constexpr ServerStub kStubs[] = {NullStub};
const InterfaceSpec kNull{SyntaxId{*ParseUuid("6e1b2a3c-4d5e-4f60-8a7b-9c0d1e2f3a4b"), 1, 0}, kStubs};

struct OurServer {
    Server server;
    BindingRef binding;
    OurServer() {
        Settings s = CurrentSettings();
        s.tcpListen = "127.0.0.1";
        SetSettings(s);
        server.UseProtseqEndpoint(Protseq::Tcp, "");
        server.interfaces().Register(&kNull);
        server.Listen(1, kThreads);
        binding = std::make_shared<Binding>(server.Bindings().at(0));
    }
};

const dmi::bench::RawPingPongServer &Raw() {
    static dmi::bench::RawPingPongServer s(kPdu, kPdu);
    return s;
}
OurServer &Ours() {
    static OurServer s;
    return s;
}

void RawRoundTrip(benchmark::State &state) {
    int fd = Raw().Connect();
    dmi::bench::CpuPerCall cpu(state); // the server runs in this process
    std::uint8_t buf[kPdu] = {5, 0, 0, 3, 0x10};
    for (auto _ : state)
        if (!dmi::bench::Exactly(fd, buf, kPdu, true) || !dmi::bench::Exactly(fd, buf, kPdu, false)) state.SkipWithError("raw ping-pong failed");
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void NullCall(benchmark::State &state) {
    BindingRef binding = Ours().binding;
    dmi::bench::CpuPerCall cpu(state); // the server runs in this process
    for (auto _ : state) {
        ClientCall call(binding, kNull.id, 0);
        call.GetBuffer(4);
        if (call.Invoke() != RPC_S_OK) state.SkipWithError("null call failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Baseline and ours alternate, five times each, so that a noisy neighbour hurts both alike;
// the ratios use the medians.
void Register() {
    for (int rep = 0; rep < 5; ++rep)
        for (int threads : {1, kThreads}) {
            benchmark::RegisterBenchmark("RawRoundTrip", RawRoundTrip)->UseRealTime()->Threads(threads)->MinTime(0.5);
            benchmark::RegisterBenchmark("NullCall", NullCall)->UseRealTime()->Threads(threads)->MinTime(0.5);
        }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Register();
    dmi::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto name = [](const char *bench, int threads) {
        return std::string(bench) + "/min_time:0.500/real_time/threads:" + std::to_string(threads);
    };
    double raw1 = reporter.median(name("RawRoundTrip", 1)), ours1 = reporter.median(name("NullCall", 1));
    double raw16 = reporter.median(name("RawRoundTrip", kThreads)), ours16 = reporter.median(name("NullCall", kThreads));
    std::printf("medians: raw 1 connection %.0f/s, null call 1 thread %.0f/s, raw %d connections %.0f/s, "
                "null call %d threads %.0f/s\n",
                raw1, ours1, kThreads, raw16, kThreads, ours16);
    if (raw1 > 0 && ours1 > 0)
        std::printf("one connection: null call time / raw round trip time = %.2f (at most 1.3)\n", raw1 / ours1);
    if (raw16 > 0 && ours16 > 0)
        std::printf("%d threads on one binding: null call rate / raw %d-connection rate = %.2f (at least 0.8)\n",
                    kThreads, kThreads, ours16 / raw16);
    std::printf("CPU per call, both sides, %d threads (medians): raw %.1f us, null call %.1f us\n", kThreads,
                reporter.median(name("RawRoundTrip", kThreads), "cpu_us"),
                reporter.median(name("NullCall", kThreads), "cpu_us"));
    return 0;
}

// DmiGetAttribute of an integer, through our client library, against a dmi-provider on
// loopback; the baseline is a raw TCP ping-pong of the same PDU sizes (44 octets out, 40
// back) in the same run. A second provider holds 100,000 more registrations. Prints the
// ratios last. A last figure, for diagnosis, makes the same call with the stub alone (no
// library frame, lock or registration table).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpu_meter.h"
#include "provider/provider_process.h"
#include "ratio_reporter.h"
#include "raw_ping_pong.h"
#include "dmi/dmi.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/settings.h"
#include "wire/management_client.h"
#include "wire/management_interface.h"

namespace {

// The PDUs of DmiGetAttribute of an integer: the 24-octet request header and 20 octets of
// parameters; the 24-octet response header, the value (pointer, tag, integer) and status.
constexpr std::size_t kRequest = 44, kReply = 40;
constexpr int kThreads = 16;
// More callers on one handle than the provider has call threads by some defaults.
constexpr int kManyThreads[] = {32, 48, 64};
constexpr int kCrowd = 100000;

using dmi::bench::Provider;


const dmi::bench::RawPingPongServer &Raw() {
    static dmi::bench::RawPingPongServer s(kRequest, kReply);
    return s;
}

struct Providers {
    Provider alone{"alone"}, crowded{"crowded"};
    DmiHandle aloneHandle = nullptr, crowdedHandle = nullptr;
    dmi::rpc::BindingRef stubBinding;
    std::uint32_t stubHandle = 0;
    bool ready = false;
    Providers() {
        if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return;
        stubBinding = alone.Binding();
        if (dmi::wire::management::DmiRegister(stubBinding, &stubHandle) != 0) return;
        aloneHandle = alone.Register();
        crowdedHandle = crowded.Register();
        ready = aloneHandle && crowdedHandle && crowded.Crowd(kCrowd);
        if (!ready) std::fprintf(stderr, "the providers could not be set up\n");
    }
};

Providers &Both() {
    static Providers p;
    return p;
}

void RawRoundTrip(benchmark::State &state) {
    int fd = Raw().Connect();
    dmi::bench::CpuPerCall cpu(state); // the raw server runs in this process
    std::uint8_t buf[kRequest] = {5, 0, 0, 3, 0x10};
    for (auto _ : state)
        if (!dmi::bench::Exactly(fd, buf, kRequest, true) || !dmi::bench::Exactly(fd, buf, kReply, false)) state.SkipWithError("raw failed");
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void GetAttribute(benchmark::State &state, bool crowded) {
    if (!Both().ready) {
        state.SkipWithError("no provider");
        return;
    }
    DmiHandle handle = crowded ? Both().crowdedHandle : Both().aloneHandle;
    dmi::bench::CpuPerCall cpu(state, crowded ? Both().crowded.pid() : Both().alone.pid());
    for (auto _ : state) {
        DmiDataUnion *value = nullptr;
        // Component 1's ComponentID "Verify", an integer.
        if (DmiGetAttribute(handle, 1, 1, 6, nullptr, &value) != 0 || value->value.integer != 7)
            state.SkipWithError("DmiGetAttribute failed");
        std::free(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void GetAttributeStub(benchmark::State &state) {
    if (!Both().ready) {
        state.SkipWithError("no provider");
        return;
    }
    dmi::bench::CpuPerCall cpu(state, Both().alone.pid());
    for (auto _ : state) {
        DmiDataUnion *value = nullptr;
        if (dmi::wire::management::DmiGetAttribute(Both().stubBinding, Both().stubHandle, 1, 1, 6, nullptr, &value) != 0)
            state.SkipWithError("DmiGetAttribute failed");
        std::free(value);
    }
    state.SetItemsProcessed(state.iterations());
}

// Baselines and ours alternate, five times each, so that a noisy neighbour hurts both alike;
// the ratios use the medians.
void Register() {
    for (int rep = 0; rep < 5; ++rep) {
        benchmark::RegisterBenchmark("RawRoundTrip", RawRoundTrip)->UseRealTime()->Threads(1)->MinTime(0.5);
        benchmark::RegisterBenchmark("GetAttribute", GetAttribute, false)->UseRealTime()->Threads(1)->MinTime(0.5);
        benchmark::RegisterBenchmark("GetAttributeAmong100000", GetAttribute, true)->UseRealTime()->Threads(1)->MinTime(0.5);
        benchmark::RegisterBenchmark("RawRoundTrip", RawRoundTrip)->UseRealTime()->Threads(kThreads)->MinTime(0.5);
        benchmark::RegisterBenchmark("GetAttribute", GetAttribute, false)->UseRealTime()->Threads(kThreads)->MinTime(0.5);
        benchmark::RegisterBenchmark("GetAttributeStubOnly", GetAttributeStub)->UseRealTime()->Threads(kThreads)->MinTime(0.5);
    }
    // After the others: the handle keeps its connections, and the provider's threads that
    // hold idle ones besides a busy one do not dwell, which would lower the figures above.
    for (int rep = 0; rep < 5; ++rep)
        for (int threads : kManyThreads) {
            benchmark::RegisterBenchmark("RawRoundTrip", RawRoundTrip)->UseRealTime()->Threads(threads)->MinTime(0.5);
            benchmark::RegisterBenchmark("GetAttribute", GetAttribute, false)->UseRealTime()->Threads(threads)->MinTime(0.5);
        }
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Register();
    Both();
    dmi::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto name = [](const char *bench, int threads) {
        return std::string(bench) + "/min_time:0.500/real_time/threads:" + std::to_string(threads);
    };
    const double raw1 = reporter.median(name("RawRoundTrip", 1)), ours1 = reporter.median(name("GetAttribute", 1));
    const double crowd1 = reporter.median(name("GetAttributeAmong100000", 1));
    const double raw16 = reporter.median(name("RawRoundTrip", kThreads)),
                 ours16 = reporter.median(name("GetAttribute", kThreads));
    std::printf("medians: raw 1 connection %.0f/s, DmiGetAttribute 1 thread %.0f/s, with %d more registrations "
                "%.0f/s, raw %d connections %.0f/s, DmiGetAttribute %d threads %.0f/s\n",
                raw1, ours1, kCrowd, crowd1, kThreads, raw16, kThreads, ours16);
    if (raw1 > 0 && ours1 > 0)
        std::printf("one thread: call time / raw round trip time = %.2f (at most 1.4)\n", raw1 / ours1);
    if (raw16 > 0 && ours16 > 0)
        std::printf("%d threads on one handle: call rate / raw %d-connection rate = %.2f (at least 0.75)\n", kThreads,
                    kThreads, ours16 / raw16);
    const double stub16 = reporter.median(name("GetAttributeStubOnly", kThreads));
    if (raw16 > 0 && stub16 > 0)
        std::printf("(diagnosis) %d threads, the stub alone on one binding: call rate / raw rate = %.2f\n", kThreads,
                    stub16 / raw16);
    std::printf("CPU per call, both sides, %d threads (medians): raw %.1f us, DmiGetAttribute %.1f us, the stub "
                "alone %.1f us\n",
                kThreads, reporter.median(name("RawRoundTrip", kThreads), "cpu_us"),
                reporter.median(name("GetAttribute", kThreads), "cpu_us"),
                reporter.median(name("GetAttributeStubOnly", kThreads), "cpu_us"));
    for (int threads : kManyThreads) {
        const double raw = reporter.median(name("RawRoundTrip", threads)), ours = reporter.median(name("GetAttribute", threads));
        if (raw > 0 && ours > 0)
            std::printf("%d threads on one handle: call rate / raw %d-connection rate = %.2f (at least 0.8 at 64)\n",
                        threads, threads, ours / raw);
    }
    if (ours1 > 0 && crowd1 > 0)
        std::printf("%d live registrations: call time / call time with one = %.2f (at most 1.1)\n", kCrowd + 1,
                    ours1 / crowd1);
    return 0;
}

// Indications delivered to an empty callback by 10 concurrent senders over loopback, against
// a raw TCP ping-pong of the same PDU sizes over 10 connections, in the same run. Every
// indication sent must reach the callback. The listener is the library's own, started with
// DmiStartDeliverIndications; only its endpoint-map registration is skipped (no mapper runs
// here), which is not on the way of an indication.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"
#include "raw_ping_pong.h"
#include "dmi/dmi.h"
#include "indications/runtime_steps.h"
#include "platform/rpc/api.h"
#include "platform/rpc/settings.h"
#include "registration/node_address.h"
#include "wire/indication_client.h"
#include "platform/ndr/refusal.h"

namespace {

constexpr int kSenders = 10;
// DmiComponentDeleted from the sender below: a 24-octet request header and an 88-octet stub;
// the response is a 24-octet header and the 4-octet result.
constexpr std::size_t kRequestPdu = 112, kResponsePdu = 28;

std::atomic<std::uint64_t> delivered{0};

DmiErrorStatus DMI_API Empty(DmiUnsigned, DmiNodeAddress *, DmiId) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}


const dmi::bench::RawPingPongServer &Raw() {
    static dmi::bench::RawPingPongServer s(kRequestPdu, kResponsePdu);
    return s;
}

struct Listener {
    dmi::rpc::BindingRef binding;
    Listener() {
        dmi::rpc::Settings s = dmi::rpc::CurrentSettings();
        s.tcpListen = "loopback";
        s.localDirectory = "/tmp";
        dmi::rpc::SetSettings(s);
        auto &steps = dmi::indications::Runtime();
        steps.epRegisterNoReplace = [](dmi::rpc::RPC_IF_HANDLE, dmi::rpc::RPC_BINDING_VECTOR *,
                                       dmi::rpc::UUID_VECTOR *, unsigned char *) noexcept { return dmi::rpc::RPC_S_OK; };
        steps.epUnregister = [](dmi::rpc::RPC_IF_HANDLE, dmi::rpc::RPC_BINDING_VECTOR *,
                                dmi::rpc::UUID_VECTOR *) noexcept { return dmi::rpc::RPC_S_OK; };
        CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        DmiIndicationCallbacks table{};
        table.DmiComponentDeleted = Empty;
        if (DmiStartDeliverIndications(0, &table) != 0) return;
        char tcp[] = "ncacn_ip_tcp", rpc[] = "DCE";
        DmiString transport{12, tcp}, rpcName{3, rpc};
        DmiString *address = nullptr;
        if (DmiGetSubscriptionAddress(0, &transport, &address) != 0) return;
        DmiNodeAddress node{address, &rpcName, &transport};
        dmi::rpc::RPC_BINDING_HANDLE handle = nullptr;
        if (dmi::registration::BindingFromNodeAddress(&handle, &node) == 0) binding = handle->binding;
        dmi::rpc::RpcBindingFree(&handle);
        std::free(address->body);
        std::free(address);
    }
};

Listener &TheListener() {
    static Listener l;
    return l;
}

void RawRoundTrip(benchmark::State &state) {
    int fd = Raw().Connect();
    std::uint8_t buf[kRequestPdu] = {5, 0, 0, 3, 0x10};
    for (auto _ : state)
        if (!dmi::bench::Exactly(fd, buf, kRequestPdu, true) || !dmi::bench::Exactly(fd, buf, kResponsePdu, false))
            state.SkipWithError("raw ping-pong failed");
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

std::atomic<std::uint64_t> sent{0};

void Indication(benchmark::State &state) {
    const dmi::rpc::BindingRef binding = TheListener().binding;
    if (!binding) {
        state.SkipWithError("the listener did not start");
        return;
    }
    char address[] = "10.1.2.3[31000]", rpc[] = "DCE", tcp[] = "ncacn_ip_tcp";
    DmiString a{15, address}, r{3, rpc}, t{12, tcp};
    DmiNodeAddress sender{&a, &r, &t};
    DmiId compId = 0;
    for (auto _ : state) {
        if (dmi::ndr::StatusOf([&] { dmi::wire::indication::DmiComponentDeleted(binding, 1, &sender, ++compId); }))
            state.SkipWithError("an indication failed");
    }
    sent.fetch_add(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void Register() {
    for (int rep = 0; rep < 5; ++rep) {
        benchmark::RegisterBenchmark("RawRoundTrip", RawRoundTrip)->UseRealTime()->Threads(kSenders)->MinTime(0.5);
        benchmark::RegisterBenchmark("Indication", Indication)->UseRealTime()->Threads(kSenders)->MinTime(0.5);
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Register();
    dmi::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    DmiStopDeliverIndications(0);
    const double raw = reporter.median("RawRoundTrip"), ours = reporter.median("Indication");
    std::printf("medians: raw %d connections %.0f round trips/s, %d senders %.0f indications/s\n", kSenders, raw,
                kSenders, ours);
    if (raw > 0 && ours > 0)
        std::printf("%d senders: indication rate / raw %d-connection rate = %.2f (at least 0.7)\n", kSenders, kSenders,
                    ours / raw);
    std::printf("sent %llu, delivered %llu, lost %lld\n", static_cast<unsigned long long>(sent.load()),
                static_cast<unsigned long long>(delivered.load()),
                static_cast<long long>(sent.load()) - static_cast<long long>(delivered.load()));
    return 0;
}

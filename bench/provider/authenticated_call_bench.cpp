// DmiGetAttribute of an integer against a dmi-provider on loopback through bindings of the
// runtime that authenticate with Kerberos, against the same call unauthenticated, in the same
// run: one thread at privacy and at integrity; 16 threads on one binding at each; and the time
// to the first reply on a new connection (connect, bind with its token legs, the call), for
// the bind's cost apart. The realm is a real KDC the benchmark starts (tests/support/kdc).
// Prints the ratios last.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "cpu_meter.h"
#include "kdc_fixture.h"
#include "platform/rpc/gss_security.h"
#include "provider/provider_process.h"
#include "ratio_reporter.h"
#include "wire/management_client.h"

namespace {

constexpr int kThreads = 16;

using dmi::rpc::AuthnLevel;

const char *LevelName(AuthnLevel level) {
    return level == AuthnLevel::Privacy ? "privacy" : level == AuthnLevel::Integrity ? "integrity" : "none";
}

struct Setup {
    dmi::test::KdcFixture realm;
    // The provider inherits the realm and takes its keys from KRB5_KTNAME; this process calls as alice.
    dmi::test::EnvironmentScope environment{realm.Environment(realm.Kinit("alice", std::chrono::hours(10)))};
    dmi::bench::Provider provider{"authenticated"};
    std::shared_ptr<dmi::rpc::SecurityMechanism> mechanism = std::make_shared<dmi::rpc::GssMechanism>();
    std::map<AuthnLevel, dmi::rpc::BindingRef> bindings;
    std::map<AuthnLevel, std::uint32_t> handles;
    bool ready = false;

    Setup() {
        for (AuthnLevel level : {AuthnLevel::None, AuthnLevel::Integrity, AuthnLevel::Privacy}) {
            bindings[level] = NewBinding(level);
            if (dmi::wire::management::DmiRegister(bindings[level], &handles[level]) != 0) return;
        }
        ready = true;
    }
    dmi::rpc::BindingRef NewBinding(AuthnLevel level) const {
        dmi::rpc::BindingAddress address;
        address.host = "127.0.0.1";
        address.endpoint = provider.port();
        if (level == AuthnLevel::None) return std::make_shared<dmi::rpc::Binding>(address);
        return std::make_shared<dmi::rpc::Binding>(
            address, std::make_shared<const dmi::rpc::BindingSecurity>(dmi::rpc::BindingSecurity{
                         {dmi::rpc::AuthnType::Kerberos, level, "host/localhost"}, mechanism}));
    }
};

Setup &Realm() {
    static Setup s;
    return s;
}

// Component 1's ComponentID "Verify", an integer.
bool GetVerify(const dmi::rpc::BindingRef &binding, std::uint32_t handle) {
    DmiDataUnion *value = nullptr;
    const bool ok = dmi::wire::management::DmiGetAttribute(binding, handle, 1, 1, 6, nullptr, &value) == 0 &&
                    value->value.integer == 7;
    std::free(value);
    return ok;
}

void GetAttribute(benchmark::State &state, AuthnLevel level) {
    if (!Realm().ready) return state.SkipWithError("no provider");
    const dmi::rpc::BindingRef &binding = Realm().bindings.at(level);
    const std::uint32_t handle = Realm().handles.at(level);
    dmi::bench::CpuPerCall cpu(state, Realm().provider.pid());
    for (auto _ : state)
        if (!GetVerify(binding, handle)) state.SkipWithError("DmiGetAttribute failed");
    state.SetItemsProcessed(state.iterations());
}

// Each call on a connection of its own: the idle one is closed after the reply, outside the
// time measured.
void FirstReply(benchmark::State &state, AuthnLevel level) {
    if (!Realm().ready) return state.SkipWithError("no provider");
    const dmi::rpc::BindingRef binding = Realm().NewBinding(level);
    const std::uint32_t handle = Realm().handles.at(level);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!GetVerify(binding, handle)) state.SkipWithError("DmiGetAttribute failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        binding->pool().CloseExpired(std::chrono::steady_clock::now() + std::chrono::hours(1), dmi::rpc::Millis(1));
    }
    state.SetItemsProcessed(state.iterations());
}

// Each kind alternates with the unauthenticated call, five times, so that a noisy neighbour
// hurts both alike; the ratios use the medians.
void Register() {
    const AuthnLevel levels[] = {AuthnLevel::None, AuthnLevel::Integrity, AuthnLevel::Privacy};
    for (int rep = 0; rep < 5; ++rep) {
        for (AuthnLevel level : levels)
            benchmark::RegisterBenchmark((std::string("GetAttribute/") + LevelName(level)).c_str(), GetAttribute, level)
                ->UseRealTime()->Threads(1)->MinTime(0.5);
        for (AuthnLevel level : levels)
            benchmark::RegisterBenchmark((std::string("GetAttribute/") + LevelName(level)).c_str(), GetAttribute, level)
                ->UseRealTime()->Threads(kThreads)->MinTime(0.5);
        for (AuthnLevel level : levels)
            benchmark::RegisterBenchmark((std::string("FirstReply/") + LevelName(level)).c_str(), FirstReply, level)
                ->UseManualTime()->Threads(1)->MinTime(0.5);
    }
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Register();
    if (!Realm().ready) std::fprintf(stderr, "the realm or the provider could not be set up\n");
    dmi::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto rate = [&](const char *bench, AuthnLevel level, int threads, const char *time = "real_time") {
        return reporter.median(std::string(bench) + "/" + LevelName(level) + "/min_time:0.500/" + time +
                               "/threads:" + std::to_string(threads));
    };
    const double plain1 = rate("GetAttribute", AuthnLevel::None, 1), plain16 = rate("GetAttribute", AuthnLevel::None, kThreads);
    const double plainFirst = rate("FirstReply", AuthnLevel::None, 1, "manual_time");
    std::printf("medians, unauthenticated: 1 thread %.0f/s, %d threads %.0f/s, first reply on a new connection %.0f/s\n",
                plain1, kThreads, plain16, plainFirst);
    for (AuthnLevel level : {AuthnLevel::Privacy, AuthnLevel::Integrity}) {
        const double one = rate("GetAttribute", level, 1), many = rate("GetAttribute", level, kThreads);
        const double first = rate("FirstReply", level, 1, "manual_time");
        if (one <= 0 || many <= 0 || first <= 0 || plain1 <= 0 || plain16 <= 0 || plainFirst <= 0) continue;
        std::printf("Kerberos at %s: 1 thread %.0f/s, call time / unauthenticated = %.2f (at most 1.5); "
                    "%d threads on one binding %.0f/s, rate / unauthenticated = %.2f (at least 0.8); "
                    "first reply %.0f/s, time / unauthenticated = %.2f\n",
                    LevelName(level), one, plain1 / one, kThreads, many, many / plain16, first, plainFirst / first);
    }
    std::printf("CPU per call, both sides, %d threads (medians): unauthenticated %.1f us, integrity %.1f us, "
                "privacy %.1f us\n",
                kThreads, reporter.median("GetAttribute/none/min_time:0.500/real_time/threads:16", "cpu_us"),
                reporter.median("GetAttribute/integrity/min_time:0.500/real_time/threads:16", "cpu_us"),
                reporter.median("GetAttribute/privacy/min_time:0.500/real_time/threads:16", "cpu_us"));
    return 0;
}

// How many descriptors registrations with one provider cost: 10,000 DmiRemoteRegister to a
// dmi-provider on loopback, then 16 threads calling at once on handles of their own, then
// the idle lifetime (DMI_RPC_IDLE_CONNECTION_MS, set to 500 ms here) after the last call.
// Counts this process's open descriptors and the provider's at each step, and the heap
// this process holds per registration: all of it (the library's records, its handle and
// binding; the connection a registration calls on is the shared pool's) and the runtime
// binding's share, measured the same way on 10,000 bindings to the provider's address that
// have made no call. Counts, not timings: no baseline is needed.
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dmi/dmi.h"
#include "platform/rpc/binding.h"
#include "platform/rpc/settings.h"
#include "provider/provider_process.h"

namespace {

constexpr int kRegistrations = 10000;
constexpr int kThreads = 16;

long OpenDescriptors(const std::string &process) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + process + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

void Report(const char *step, const dmi::bench::Provider &provider) {
    std::printf("%-52s client %5ld  provider %5ld\n", step, OpenDescriptors("self"),
                OpenDescriptors(std::to_string(provider.pid())));
}

std::size_t HeapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// The heap each of `count` bindings holds as made for a registration, before a first call.
double BindingBytes(const dmi::bench::Provider &provider, int count) {
    std::vector<dmi::rpc::BindingRef> bindings;
    bindings.reserve(std::size_t(count));
    const std::size_t before = HeapInUse();
    for (int i = 0; i < count; ++i) bindings.push_back(provider.Binding());
    return double(HeapInUse() - before) / count;
}

bool CallAtOnce(const std::vector<DmiHandle> &handles) {
    std::vector<std::thread> threads;
    std::vector<int> failed(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                DmiString *language = nullptr;
                if (DmiGetConfig(handles[std::size_t(t * 97 + i) % handles.size()], &language) != 0) failed[t] = 1;
                if (language) std::free(language->body);
                std::free(language);
            }
        });
    for (std::thread &t : threads) t.join();
    for (int f : failed)
        if (f) return false;
    return true;
}

} // namespace

int main() {
    dmi::rpc::Settings settings = dmi::rpc::CurrentSettings();
    settings.idleConnectionLifetime = dmi::rpc::Millis(500);
    dmi::rpc::SetSettings(settings);
    if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return 1;
    dmi::bench::Provider provider("descriptors");
    if (provider.port().empty()) {
        std::fprintf(stderr, "the provider did not start\n");
        return 1;
    }
    Report("before any registration", provider);
    std::vector<DmiHandle> handles;
    handles.reserve(kRegistrations);
    const std::size_t heapBefore = HeapInUse();
    for (int i = 0; i < kRegistrations; ++i) {
        DmiHandle h = provider.Register();
        if (!h) {
            std::fprintf(stderr, "registration %d failed\n", i + 1);
            return 1;
        }
        handles.push_back(h);
    }
    Report("after 10,000 registrations", provider);
    std::printf("heap per registration: %.0f bytes; per binding before a first call %.0f (sizeof %zu; at "
                "most 256)\n",
                double(HeapInUse() - heapBefore) / kRegistrations, BindingBytes(provider, kRegistrations),
                sizeof(dmi::rpc::Binding));
    if (!CallAtOnce(handles)) {
        std::fprintf(stderr, "a call failed\n");
        return 1;
    }
    Report("after 16 threads called at once", provider);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Report("1.5 s later (idle lifetime 500 ms)", provider);
    for (DmiHandle h : handles)
        if (DmiUnregister(h) != 0) return 1;
    Report("after 10,000 unregistrations", provider);
    CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    return 0;
}

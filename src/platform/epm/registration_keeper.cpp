#include "platform/epm/registration_keeper.h"

#include "platform/rpc/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace dmi::rpc::epm {

namespace {

// A mapper that came up again binds a new socket: a new inode, or at least a new change time
// where the file system hands the freed inode number out again.
struct MapperSocket {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changedSec = 0;
    long changedNsec = 0;
    friend bool operator==(const MapperSocket &, const MapperSocket &) = default;
};

std::optional<MapperSocket> currentMapperSocket() {
    struct stat st{};
    if (::stat(LocalMapperPath().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return MapperSocket{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct KeptRegistration {
    rpc::SyntaxId iface;
    std::vector<ServerEndpoint> endpoints;
    std::vector<Uuid> objects;
    std::string annotation;
    bool replace = false;
    std::optional<MapperSocket> registeredAt; // nothing: not registered yet
    std::optional<MapperSocket> failedAt;     // the mapper whose refusal was last reported

    bool names(const rpc::SyntaxId &i, std::span<const ServerEndpoint> e, std::span<const Uuid> o) const {
        return iface == i && std::ranges::equal(endpoints, e) && std::ranges::equal(objects, o);
    }
};

// Renewals need not be quicker than this; the server's accepts wait for them.
constexpr rpc::Millis kRenewalTimeout{2000};

struct Keeper {
    std::mutex mutex; // held across the calls to the mapper, so that renewals and changes stay in order
    std::vector<KeptRegistration> kept;
    KeptRegistrationReport report;
    bool choreSet = false;
};

Keeper &keeper() {
    static Keeper k;
    return k;
}

void renew(KeptRegistration &r, const MapperSocket &mapper, const KeptRegistrationReport &report) {
    RpcStatus s = RegisterEndpoints(r.iface, r.endpoints, r.objects, r.annotation, r.replace, kRenewalTimeout);
    if (s == RPC_S_OK) {
        r.registeredAt = mapper;
        r.failedAt.reset();
        if (report) report(s, "registered with the endpoint mapper again: it started since");
    } else if (r.failedAt != mapper) {
        r.failedAt = mapper;
        if (report) report(s, LastMapperFailureText());
    }
}

// The server's chore.
void RenewKeptRegistrations() noexcept {
    Keeper &k = keeper();
    // A registration under way on another thread: the next round looks again.
    std::unique_lock g(k.mutex, std::try_to_lock);
    if (!g || k.kept.empty()) return;
    std::optional<MapperSocket> mapper = currentMapperSocket();
    if (!mapper) return; // none runs: nothing to register with until one starts
    try {
        for (KeptRegistration &r : k.kept)
            if (r.registeredAt != mapper) renew(r, *mapper, k.report);
    } catch (...) {
        // Out of memory: the next round tries again.
    }
}

} // namespace

RpcStatus KeepEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                        std::span<const Uuid> objects, std::string_view annotation, bool replace, KeepWhen when) {
    Keeper &k = keeper();
    std::lock_guard g(k.mutex);
    // Taken before the call: a mapper that restarts during it is then one to register with again.
    std::optional<MapperSocket> mapper = currentMapperSocket();
    RpcStatus s = RegisterEndpoints(iface, endpoints, objects, annotation, replace);
    if (s != RPC_S_OK && (when == KeepWhen::Registered || s != EPT_S_CANT_PERFORM_OP)) return s;
    KeptRegistration r{iface, {endpoints.begin(), endpoints.end()}, {objects.begin(), objects.end()},
                       std::string(annotation), replace, std::nullopt, std::nullopt};
    if (s == RPC_S_OK) r.registeredAt = mapper;
    k.kept.push_back(std::move(r));
    if (!k.choreSet) {
        rpc::ProcessServer().SetChore(RenewKeptRegistrations);
        k.choreSet = true;
    }
    return s;
}

RpcStatus ForgetEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                          std::span<const Uuid> objects) {
    Keeper &k = keeper();
    std::lock_guard g(k.mutex);
    std::erase_if(k.kept, [&](const KeptRegistration &r) { return r.names(iface, endpoints, objects); });
    return UnregisterEndpoints(iface, endpoints, objects);
}

void SetKeptRegistrationReport(KeptRegistrationReport report) {
    Keeper &k = keeper();
    std::lock_guard g(k.mutex);
    k.report = std::move(report);
}

} // namespace dmi::rpc::epm

#include "platform/epm/mapper_client.h"

#include "platform/ndr/call_trace.h"

#include "platform/epm/mapper_table.h"
#include "platform/epm/operations.h"
#include "platform/epm/tower.h"
#include "platform/ndr/call_trace.h"
#include "platform/ndr/refusal.h"
#include "platform/rpc/client_connection.h"
#include "platform/rpc/connection_pool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace dmi::rpc::epm {

namespace {

// Kept per thread, so a caller reads the reason for its own failure and not another thread's. Only
// changeMap sets it: a bad endpoint or an empty endpoint list is reported by status alone and
// leaves it empty.
thread_local std::string lastFailure;

Protseq towerProtseq(rpc::Protseq p) { return p == rpc::Protseq::Tcp ? Protseq::TcpIp : Protseq::LocalSocket; }

// A variable set to the empty string counts as unset and gives the fallback.
std::string envOr(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The pools of the mappers this process has connections kept to. A pool lives as long as a
// binding to its address; no binding names a mapper, so these keep theirs alive while they
// hold idle connections (which the idle sweeper closes in time), and no longer.
class KeptMapperPools {
public:
    std::shared_ptr<rpc::ConnectionPool> For(const rpc::BindingAddress &mapper) {
        std::shared_ptr<rpc::ConnectionPool> pool = rpc::PoolFor(mapper);
        std::lock_guard g(mutex_);
        // The requested pool is spared even with no idle connection, because the caller is about
        // to use it. Any other pool is released once it is idle-empty, and lives on only if
        // someone else still shares it.
        std::erase_if(kept_, [&](const auto &p) { return p != pool && p->idleCount() == 0; });
        if (std::find(kept_.begin(), kept_.end(), pool) == kept_.end()) kept_.push_back(pool);
        return pool;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<rpc::ConnectionPool>> kept_;
};

KeptMapperPools &Kept() {
    static auto *kept = new KeptMapperPools; // never destroyed: used until the process ends
    return *kept;
}

// A connection to a mapper for the calls of one operation, taken from the pool of that
// mapper's address and given back after them, so that a process registering again and
// again does not connect and bind to the mapper each time.
class MapperConnection {
public:
    ~MapperConnection() {
        // reusable_ starts false and is handed to each Call, so a connection that was opened but
        // never called is closed here rather than pooled.
        if (connection_ && reusable_) pool_->GiveBack(std::move(connection_), rpc::CurrentSettings().idleConnectionLifetime);
    }

    RpcStatus open(const rpc::BindingAddress &mapper, rpc::Deadline deadline) {
        mapper_ = mapper;
        pool_ = Kept().For(mapper);
        const rpc::Settings &settings = rpc::CurrentSettings();
        connection_ = pool_->TakeIdle(mapper.endpoint, settings.idleConnectionLifetime, rpc::Clock::now());
        // Remembered for call, which replaces the connection only if it came from the pool; a
        // failure on a freshly opened one is final.
        pooled_ = connection_ != nullptr;
        if (pooled_) return RPC_S_OK;
        return rpc::ClientConnection::Open(mapper, mapper.endpoint, settings, deadline, connection_);
    }

    // The operation of `request`, whose reply `reply` receives.
    template <typename Request, typename Reply>
    RpcStatus call(const Request &request, rpc::Deadline deadline, Reply &reply) {
        static_assert(!MessageOf<Request>::reply && MessageOf<Reply>::reply);
        rpc::CallResult result;
        const rpc::Octets stub = encode(request);
        auto send = [&] {
            return connection_->Call(kEndpointMapperInterface, kOpnumOf<Request>, stub, deadline, result, reusable_);
        };
        RpcStatus status = send();
        // A kept connection the mapper has closed meanwhile: nothing went out, so a new one
        // may carry the call.
        if (status == RPC_S_CALL_FAILED_DNE && pooled_) {
            pooled_ = false;
            if (RpcStatus s = rpc::ClientConnection::Open(mapper_, mapper_.endpoint, rpc::CurrentSettings(), deadline,
                                                          connection_);
                s != RPC_S_OK)
                return s;
            status = send();
        }
        if (status != RPC_S_OK) {
            using Op = typename MessageOf<Request>::Operation;
            if (ndr::TracingCalls()) ndr::TraceFailure(Op::name, Op::opnum, status);
            return status;
        }
        return ndr::StatusOf([&] {
            if (!decode(result.reply, reply, ndr::DataRepresentation::FromLabel(result.dataRep)))
                ndr::Refuse(RPC_X_BAD_STUB_DATA);
        });
    }

private:
    rpc::BindingAddress mapper_;
    std::shared_ptr<rpc::ConnectionPool> pool_;
    std::unique_ptr<rpc::ClientConnection> connection_;
    bool pooled_ = false;
    bool reusable_ = false;
};

rpc::BindingAddress localMapper() {
    rpc::BindingAddress a;
    a.protseq = rpc::Protseq::Local;
    a.endpoint = MapperSocketName();
    return a;
}

// Translates the one status whose value in a mapper's reply differs from the runtime's; others
// pass through unchanged.
RpcStatus fromWire(RpcStatus status) { return status == kWireNotRegistered ? EPT_S_NOT_REGISTERED : status; }

// Builds the cross product of towers and objects: two towers and three objects give six entries,
// and two towers with no objects give two entries under the nil UUID. If an endpoint is unusable,
// towersFor returns nothing, so the result is empty and `status` holds the reason.
std::vector<EntryRecord> entriesFor(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                                    std::span<const Uuid> objects, std::string_view annotation, RpcStatus &status) {
    std::vector<EntryRecord> entries;
    const Uuid nil{};
    std::span<const Uuid> forObjects = objects.empty() ? std::span<const Uuid>(&nil, 1) : objects;
    for (const Tower &tower : towersFor(iface, endpoints, status))
        for (const Uuid &object : forObjects)
            entries.push_back({object, encodeTower(tower), std::string(annotation.substr(0, kMaxAnnotation))});
    return entries;
}

// The tower for one endpoint, or nothing if the endpoint cannot be expressed. A TCP endpoint must
// be a whole decimal number from 1 to 65535: "5000" passes, while "5000x", "0", "70000" and an
// empty string are refused. A host that is not a literal IPv4 address is no error; it leaves the
// tower's address at its initial value.
std::optional<Tower> towerFor(const rpc::SyntaxId &iface, const ServerEndpoint &e) {
    Tower tower;
    tower.interface = iface;
    tower.transferSyntax = kNdr20Syntax;
    tower.protseq = towerProtseq(e.protseq);
    if (tower.protseq == Protseq::TcpIp) {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(e.endpoint.data(), e.endpoint.data() + e.endpoint.size(), port);
        if (ec != std::errc() || end != e.endpoint.data() + e.endpoint.size() || port == 0 || port > 65535)
            return std::nullopt;
        tower.port = static_cast<std::uint16_t>(port);
        in_addr ip{};
        if (inet_pton(AF_INET, e.host.c_str(), &ip) == 1) std::memcpy(tower.ipv4.data(), &ip, 4);
    } else {
        tower.socketName = e.endpoint;
    }
    // A trial encoding, so that an endpoint that cannot be encoded is refused here and not sent as
    // an empty tower.
    if (encodeTower(tower).empty() || tower.endpoint().empty()) return std::nullopt;
    return tower;
}

bool isIpv4(const std::string &host) {
    in_addr ip{};
    return inet_pton(AF_INET, host.c_str(), &ip) == 1;
}

// One deadline covers both connecting and calling. Failing to reach the mapper, or failing in the
// call, becomes EPT_S_CANT_PERFORM_OP, with the original status kept only in the text. A status
// the mapper itself answered is returned to the caller after fromWire.
template <typename Request>
RpcStatus changeMap(const Request &request, const char *what, rpc::Millis timeout = {}) {
    rpc::Deadline deadline = rpc::Deadline::After(timeout.count() ? timeout : rpc::CurrentSettings().callTimeout);
    MapperConnection mapper;
    if (RpcStatus s = mapper.open(localMapper(), deadline); s != RPC_S_OK) {
        lastFailure = std::string("cannot ") + what + ": no endpoint mapper answers on " + LocalMapperPath() +
                      " (status " + std::to_string(s) + "); start one with 'dmi-epmapper' (see docs/endpoint-mapper.md)";
        return EPT_S_CANT_PERFORM_OP;
    }
    StatusReply reply;
    if (RpcStatus s = mapper.call(request, deadline, reply); s != RPC_S_OK) {
        lastFailure = std::string("cannot ") + what + ": the endpoint mapper on " + LocalMapperPath() +
                      " failed the call with status " + std::to_string(s) + "; is 'dmi-epmapper' running?";
        return EPT_S_CANT_PERFORM_OP;
    }
    if (reply.status != RPC_S_OK)
        lastFailure = std::string("cannot ") + what + ": the endpoint mapper answered status " +
                      std::to_string(fromWire(reply.status));
    return fromWire(reply.status);
}

} // namespace

std::vector<Tower> towersFor(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints, RpcStatus &status) {
    status = RPC_S_OK;
    std::vector<Tower> towers;
    for (const ServerEndpoint &e : endpoints) {
        std::optional<Tower> tower = towerFor(iface, e);
        if (!tower) {
            status = RPC_S_INVALID_ENDPOINT_FORMAT;
            return {};
        }
        // Given a host name and an IPv4 host both on port 5000, only the IPv4 tower is kept. Two
        // host names on port 5000 with no IPv4 host produce equal towers, and the search below
        // keeps the first.
        bool coveredByIpv4 = e.protseq == rpc::Protseq::Tcp && !isIpv4(e.host) &&
                             std::any_of(endpoints.begin(), endpoints.end(), [&](const ServerEndpoint &other) {
                                 return other.protseq == e.protseq && other.endpoint == e.endpoint && isIpv4(other.host);
                             });
        if (!coveredByIpv4 && std::find(towers.begin(), towers.end(), *tower) == towers.end()) towers.push_back(*tower);
    }
    return towers;
}

std::string MapperTcpPort() { return envOr("DMI_RPC_EPMAPPER_PORT", "135"); }
std::string MapperSocketName() { return envOr("DMI_RPC_EPMAPPER_SOCKET", "epmapper"); }
std::string LocalMapperPath() { return rpc::CurrentSettings().localDirectory + "/" + MapperSocketName(); }

const std::string &LastMapperFailureText() { return lastFailure; }

RpcStatus RegisterEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                            std::span<const Uuid> objects, std::string_view annotation, bool replace,
                            rpc::Millis timeout) {
    lastFailure.clear();
    RpcStatus status = RPC_S_OK;
    InsertRequest request{entriesFor(iface, endpoints, objects, annotation, status), replace};
    // Checked before emptiness, because a failed conversion also leaves no entries. An empty list
    // with a good status means that no endpoints were given.
    if (status != RPC_S_OK) return status;
    if (request.entries.empty()) return RPC_S_NO_BINDINGS;
    return changeMap(request, "register with the endpoint mapper", timeout);
}

RpcStatus UnregisterEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                              std::span<const Uuid> objects) {
    lastFailure.clear();
    RpcStatus status = RPC_S_OK;
    DeleteRequest request{entriesFor(iface, endpoints, objects, "", status)};
    if (status != RPC_S_OK) return status;
    if (request.entries.empty()) return RPC_S_NO_BINDINGS;
    return changeMap(request, "unregister from the endpoint mapper");
}

RpcStatus ResolveEndpoint(const rpc::BindingAddress &address, const rpc::SyntaxId &iface, rpc::Deadline deadline,
                          std::string &endpoint) {
    rpc::BindingAddress mapperAddress = address.protseq == rpc::Protseq::Tcp ? address : localMapper();
    // The object and options belong to the caller's binding, not to the conversation with the
    // mapper; the object travels in the request instead.
    mapperAddress.objectUuid.clear();
    mapperAddress.options.clear();
    mapperAddress.endpoint = address.protseq == rpc::Protseq::Tcp ? MapperTcpPort() : MapperSocketName();

    Tower wanted;
    wanted.interface = iface;
    wanted.transferSyntax = kNdr20Syntax;
    wanted.protseq = towerProtseq(address.protseq);
    // Starts from the nil object and a null handle, and asks for a single tower, since one usable
    // endpoint is enough. The wanted tower carries no port or socket name: that is what the mapper
    // is to supply.
    MapRequest request{Uuid{}, encodeTower(wanted), {}, 1};
    // Parsed before connecting, so a malformed object UUID fails without any traffic to the
    // mapper.
    if (!address.objectUuid.empty()) {
        std::optional<Uuid> object = ParseUuid(address.objectUuid);
        if (!object) return RPC_S_INVALID_STRING_UUID;
        request.object = *object;
    }

    MapperConnection mapper;
    if (RpcStatus s = mapper.open(mapperAddress, deadline); s != RPC_S_OK) return s;
    MapReply reply;
    if (RpcStatus s = mapper.call(request, deadline, reply); s != RPC_S_OK) return s;
    // A handle that is not null means the mapper still holds a cursor for this inquiry. It is
    // freed before the status is looked at, so that error returns release it too. The outcome is
    // ignored because the answer is already in `reply`.
    if (!reply.handle.isNull()) {
        HandleFreeReply freed;
        (void)mapper.call(HandleFreeRequest{reply.handle}, deadline, freed);
    }
    if (reply.status != RPC_S_OK) return fromWire(reply.status);
    // Takes the first tower that parses, has the wanted protocol sequence and names an endpoint;
    // absent or unusable ones are skipped. `endpoint` is written only on success.
    for (const std::optional<Octets> &octets : reply.towers) {
        std::optional<Tower> tower = octets ? parseTower(*octets) : std::nullopt;
        if (tower && tower->protseq == wanted.protseq && !tower->endpoint().empty()) {
            endpoint = tower->endpoint();
            return RPC_S_OK;
        }
    }
    return EPT_S_NOT_REGISTERED;
}

void InstallEndpointResolver() { rpc::SetEndpointResolver(ResolveEndpoint); }

} // namespace dmi::rpc::epm

#include "platform/rpc/server.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/rpc/call_pool.h"
#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/server_connection.h"
#include "platform/rpc/settings.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {
namespace {

// Addresses of this host for a listener bound to every interface: IPv4 before IPv6, each
// family's loopback address last, link-local IPv6 left out.
std::vector<std::string> HostAddresses(bool withV6) {
    std::vector<std::string> v4, v6, loop4, loop6;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (i->ifa_addr->sa_family == AF_INET) {
                auto *a = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
                inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
                (ntohl(a->sin_addr.s_addr) >> 24 == 127 ? loop4 : v4).push_back(text);
            } else if (withV6 && i->ifa_addr->sa_family == AF_INET6) {
                auto *a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr);
                if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
                inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
                (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) ? loop6 : v6).push_back(text);
            }
        }
        freeifaddrs(list);
    }
    std::vector<std::string> all;
    for (auto *part : {&v4, &loop4, &v6, &loop6})
        for (auto &a : *part)
            if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    if (all.empty()) all.push_back("127.0.0.1");
    return all;
}

enum class State { Idle, Listening, Stopping };

} // namespace

struct Server::Impl {
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Listener>> listeners;
    InterfaceRegistry registry;
    State state = State::Idle;
    std::condition_variable stateChanged;
    std::thread loop;
    Socket wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool stopRequested = false;

    // Owned by the loop thread while it runs.
    Settings settings;
    std::unique_ptr<CallPool> pool;
    Socket epoll;
    std::map<int, std::shared_ptr<ServerConnection>> connections;
    std::map<int, Listener *> watched;
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(65536);

    void Wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof one);
    }
    void Run();
    void WatchNewListeners();
    void Accept(Listener &l);
    void Readable(const std::shared_ptr<ServerConnection> &c);
    void Close(const std::shared_ptr<ServerConnection> &c);
    int SweepIdle();
    void Schedule(const std::shared_ptr<ServerConnection> &c);
    void RunCall(const std::shared_ptr<ServerConnection> &c, const IncomingCall &call);
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    if (StopListening() == RPC_S_OK) WaitForStop();
    std::lock_guard g(impl_->mutex);
    if (impl_->loop.joinable()) impl_->loop.join();
}

InterfaceRegistry &Server::interfaces() noexcept { return impl_->registry; }

RpcStatus Server::UseProtseqEndpoint(Protseq protseq, const std::string &endpoint) {
    if (CheckEndpoint(protseq, endpoint) != RPC_S_OK) return RPC_S_INVALID_ENDPOINT_FORMAT;
    Settings s = CurrentSettings();
    std::vector<Listener> made;
    RpcStatus status = protseq == Protseq::Tcp ? ListenTcp(s.tcpListen, endpoint, made)
                                               : ListenLocal(s.localDirectory, endpoint, made);
    if (status != RPC_S_OK) return status;
    {
        std::lock_guard g(impl_->mutex);
        for (Listener &l : made) impl_->listeners.push_back(std::make_unique<Listener>(std::move(l)));
    }
    impl_->Wake();
    return RPC_S_OK;
}

RpcStatus Server::UseAllProtseqs() {
    bool haveTcp = false, haveLocal = false;
    {
        std::lock_guard g(impl_->mutex);
        for (auto &l : impl_->listeners) (l->protseq == Protseq::Tcp ? haveTcp : haveLocal) = true;
    }
    RpcStatus tcp = haveTcp ? RPC_S_OK : UseProtseqEndpoint(Protseq::Tcp, "");
    RpcStatus local = haveLocal ? RPC_S_OK : UseProtseqEndpoint(Protseq::Local, "");
    return tcp == RPC_S_OK || local == RPC_S_OK ? RPC_S_OK : RPC_S_CANT_CREATE_ENDPOINT;
}

std::vector<BindingAddress> Server::Bindings() const {
    std::vector<BindingAddress> out;
    std::lock_guard g(impl_->mutex);
    for (auto &l : impl_->listeners) {
        BindingAddress b;
        b.protseq = l->protseq;
        b.endpoint = l->endpoint;
        if (l->protseq == Protseq::Local) {
            out.push_back(b);
            continue;
        }
        std::vector<std::string> hosts;
        if (l->address == "::" || l->address == "0.0.0.0")
            hosts = HostAddresses(l->address == "::");
        else
            hosts.push_back(l->address);
        for (auto &h : hosts) {
            b.host = h;
            out.push_back(b);
        }
    }
    return out;
}

RpcStatus Server::Listen(unsigned minThreads, unsigned maxCalls) {
    if (maxCalls == 0) return RPC_S_MAX_CALLS_TOO_SMALL;
    std::lock_guard g(impl_->mutex);
    if (impl_->state != State::Idle) return RPC_S_ALREADY_LISTENING;
    if (impl_->listeners.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    if (impl_->loop.joinable()) impl_->loop.join();
    for (auto &l : impl_->listeners)
        if (RpcStatus s = ReopenListener(*l); s != RPC_S_OK) return s;
    Impl &m = *impl_;
    m.settings = CurrentSettings();
    m.epoll = Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!m.epoll || !m.wake) return RPC_S_OUT_OF_RESOURCES;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m.wake.fd();
    epoll_ctl(m.epoll.fd(), EPOLL_CTL_ADD, m.wake.fd(), &ev);
    // A call thread per concurrent call at most, each made when first needed.
    std::size_t threads = std::min<std::size_t>(maxCalls, 256);
    m.pool = std::make_unique<CallPool>(std::min<std::size_t>(std::max(minThreads, 1u), threads), threads,
                                        m.settings.callQueue);
    m.stopRequested = false;
    try {
        m.loop = std::thread([&m] { m.Run(); });
    } catch (const std::system_error &) {
        m.pool.reset();
        return ERROR_MAX_THRDS_REACHED;
    }
    m.state = State::Listening;
    return RPC_S_OK;
}

bool Server::listening() const {
    std::lock_guard g(impl_->mutex);
    return impl_->state == State::Listening;
}

RpcStatus Server::StopListening() {
    {
        std::lock_guard g(impl_->mutex);
        if (impl_->state != State::Listening) return RPC_S_NOT_LISTENING;
        impl_->state = State::Stopping;
        impl_->stopRequested = true;
    }
    impl_->Wake();
    return RPC_S_OK;
}

RpcStatus Server::WaitForStop() {
    std::unique_lock g(impl_->mutex);
    if (impl_->state == State::Idle) return RPC_S_NOT_LISTENING;
    impl_->stateChanged.wait(g, [this] { return impl_->state == State::Idle; });
    return RPC_S_OK;
}

void Server::Impl::WatchNewListeners() {
    std::lock_guard g(mutex);
    for (auto &l : listeners) {
        if (watched.count(l->socket.fd())) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l->socket.fd();
        if (epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, l->socket.fd(), &ev) == 0) watched[l->socket.fd()] = l.get();
    }
}

void Server::Impl::Run() {
    WatchNewListeners();
    epoll_event events[64];
    for (;;) {
        {
            std::lock_guard g(mutex);
            if (stopRequested) break;
        }
        int n = epoll_wait(epoll.fd(), events, 64, SweepIdle());
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake.fd()) {
                std::uint64_t v;
                while (::read(wake.fd(), &v, sizeof v) > 0) {
                }
                WatchNewListeners();
            } else if (auto l = watched.find(fd); l != watched.end()) {
                Accept(*l->second);
            } else if (auto c = connections.find(fd); c != connections.end()) {
                Readable(c->second);
            }
        }
    }
    {
        // New callers are refused at once rather than left in a backlog nobody accepts from.
        std::lock_guard g(mutex);
        for (auto &l : listeners) CloseListener(*l);
    }
    watched.clear();
    pool->WaitIdle();
    for (auto &[fd, c] : connections) c->Shutdown();
    connections.clear();
    pool.reset();
    epoll.reset();
    std::lock_guard g(mutex);
    state = State::Idle;
    stateChanged.notify_all();
}

void Server::Impl::Accept(Listener &l) {
    for (;;) {
        Socket s(::accept4(l.socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s) return; // EAGAIN, or a failure to retry on the next readiness
        if (connections.size() >= settings.maxConnections) {
            Counters::Add(GlobalCounters().connectionsRejected);
            continue;
        }
        if (l.protseq == Protseq::Tcp) {
            int one = 1;
            setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ServerAssociation::Config config{settings.maxFragment, settings.maxMessage, 64, l.endpoint};
        auto c = std::make_shared<ServerConnection>(std::move(s), registry, config, settings.serverIdleTimeout);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c->fd();
        if (epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, c->fd(), &ev) != 0) continue;
        connections[c->fd()] = std::move(c);
    }
}

void Server::Impl::Readable(const std::shared_ptr<ServerConnection> &c) {
    // A few reads per turn, so that one busy peer cannot starve the others.
    for (int turn = 0; turn < 4; ++turn) {
        ssize_t got = ::recv(c->fd(), readBuffer.data(), readBuffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            Close(c);
            return;
        }
        Counters::Add(GlobalCounters().bytesReceived, std::size_t(got));
        c->Touch();
        ServerAssociation::Output out;
        auto verdict = c->association().Receive({readBuffer.data(), std::size_t(got)}, out);
        c->Send(out.send);
        if (!out.calls.empty()) c->Enqueue(out.calls);
        if (!out.orphaned.empty()) c->Orphan(out.orphaned);
        Schedule(c);
        if (verdict == ServerAssociation::Verdict::Close) {
            Counters::Add(GlobalCounters().connectionsClosedForErrors);
            Close(c);
            return;
        }
    }
}

void Server::Impl::Close(const std::shared_ptr<ServerConnection> &c) {
    auto keep = c; // the map holds the last reference the loop has
    epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, keep->fd(), nullptr);
    keep->Shutdown();
    connections.erase(keep->fd());
}

int Server::Impl::SweepIdle() {
    if (connections.empty()) return -1;
    auto now = Clock::now();
    std::vector<std::shared_ptr<ServerConnection>> expired;
    auto next = Millis(1000);
    for (auto &[fd, c] : connections) {
        if (c->busy()) continue;
        auto idle = std::chrono::duration_cast<Millis>(now - c->lastActivity());
        if (idle >= settings.serverIdleTimeout)
            expired.push_back(c);
        else
            next = std::min(next, settings.serverIdleTimeout - idle);
    }
    for (auto &c : expired) {
        if (c->association().midMessage()) Counters::Add(GlobalCounters().connectionsClosedForErrors);
        Close(c);
    }
    return int(std::max<Millis::rep>(next.count(), 1));
}

void Server::Impl::Schedule(const std::shared_ptr<ServerConnection> &c) {
    while (auto call = c->NextCall()) {
        if (pool->Submit([this, c, call] { RunCall(c, *call); })) return;
        Octets fault;
        AppendFault(fault, call->callId, call->contextId, nca::kServerTooBusy, true);
        Counters::Add(GlobalCounters().faultsSent);
        Counters::Add(GlobalCounters().pdusSent);
        c->Send(fault);
        c->CallDone();
    }
}

void Server::Impl::RunCall(const std::shared_ptr<ServerConnection> &c, const IncomingCall &call) {
    ServerCall sc(call.opnum, call.request, call.dataRep, call.object, c->peer(), c->peerPid(), settings.maxMessage);
    Octets out;
    std::uint32_t fault = 0;
    try {
        if (!call.stub) RpcRaiseException(RPC_S_PROCNUM_OUT_OF_RANGE);
        call.stub(sc);
        AppendResponseFragments(out, call.callId, call.contextId, call.replyFragment, sc.reply());
        std::size_t chunk = StubPerFragment(call.replyFragment, kResponseHeaderSize);
        Counters::Add(GlobalCounters().pdusSent, std::max<std::size_t>(1, (sc.reply().size() + chunk - 1) / chunk));
    } catch (const RpcException &e) {
        fault = e.status() ? FaultFromStatus(e.status()) : nca::kUnspecified;
    } catch (const std::bad_alloc &) {
        fault = FaultFromStatus(ERROR_OUTOFMEMORY);
    } catch (...) {
        fault = nca::kUnspecified;
    }
    if (fault) {
        out.clear();
        AppendFault(out, call.callId, call.contextId, fault, false);
        Counters::Add(GlobalCounters().faultsSent);
        Counters::Add(GlobalCounters().pdusSent);
    }
    if (!c->TakeOrphaned(call.callId)) c->Send(out);
    c->CallDone();
    Schedule(c);
}

Server &ProcessServer() {
    static Server server;
    return server;
}

} // namespace dmi::rpc

#include "platform/rpc/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/server_impl.h"

namespace dmi::rpc {
namespace {

// Connections of each protocol sequence that fit in the descriptors this process may open,
// beside its listeners, its call threads' two each, and room for files and outgoing calls:
// so that past the limit the server makes room by closing idle connections rather than
// finding that it cannot accept at all.
std::size_t ConnectionsThatFit(std::size_t protseqs, std::size_t callThreads) {
    rlimit files{};
    // An unreadable or unlimited descriptor limit gives SIZE_MAX, so the minimum taken in Listen
    // leaves the configured connection limit as it is.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    // With a limit of 1024, 16 call threads and 2 protocol sequences, 160 descriptors are held
    // back and each sequence may have 864 / 2 = 432 connections.
    const std::size_t reserve = 2 * callThreads + 128;
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // count when the limit is below the reserve.
    const std::size_t open = files.rlim_cur > reserve ? files.rlim_cur - reserve : 0;
    return std::max<std::size_t>(1, open / std::max<std::size_t>(1, protseqs));
}

// Addresses of this host for a listener bound to every interface: IPv4 before IPv6, each
// family's loopback address last, link-local IPv6 left out.
std::vector<std::string> HostAddresses(bool withV6) {
    std::vector<std::string> v4, v6, loop4, loop6;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            // getifaddrs lists interfaces without an address too, with a null pointer here.
            if (!i->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (i->ifa_addr->sa_family == AF_INET) {
                auto *a = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
                inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
                (ntohl(a->sin_addr.s_addr) >> 24 == 127 ? loop4 : v4).push_back(text);
            } else if (withV6 && i->ifa_addr->sa_family == AF_INET6) {
                auto *a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr);
                // A link-local address is of no use without a scope, which the text made by
                // inet_ntop does not carry.
                if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
                inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
                (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) ? loop6 : v6).push_back(text);
            }
        }
        freeifaddrs(list);
    }
    std::vector<std::string> all;
    // An address found on two interfaces is listed once, at its first place.
    for (auto *part : {&v4, &loop4, &v6, &loop6})
        for (auto &a : *part)
            if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    if (all.empty()) all.push_back("127.0.0.1");
    return all;
}

} // namespace

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
    if (StopListening() == RPC_S_OK) WaitForStop();
    std::lock_guard g(impl_->mutex);
    // Destroying a std::thread that is still joinable ends the process, so the loop is joined even
    // when nothing was listening any more.
    if (impl_->loop.joinable()) impl_->loop.join();
}

InterfaceRegistry &Server::interfaces() noexcept { return impl_->registry; }

RpcStatus Server::UseProtseqEndpoint(Protseq protseq, const std::string &endpoint) {
    if (CheckEndpoint(protseq, endpoint) != RPC_S_OK) return RPC_S_INVALID_ENDPOINT_FORMAT;
    Settings s = CurrentSettings();
    // Filled without the lock, so a failure leaves the server's own listeners untouched. One TCP
    // endpoint can yield several listeners.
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
    // A sequence that already has a listener counts as success and gets no second one, so repeated
    // calls add nothing. The lock is dropped before UseProtseqEndpoint, which takes the same
    // mutex.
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

unsigned DefaultCallThreads() { return unsigned(kMaxCallThreads); }

RpcStatus Server::Listen(unsigned, unsigned maxCalls) {
    if (maxCalls == 0) return RPC_S_MAX_CALLS_TOO_SMALL;
    std::unique_lock g(impl_->mutex);
    if (impl_->state != State::Idle) return RPC_S_ALREADY_LISTENING;
    if (impl_->listeners.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    if (impl_->loop.joinable()) impl_->loop.join();
    for (auto &l : impl_->listeners)
        if (RpcStatus s = ReopenListener(*l); s != RPC_S_OK) return s;
    Impl &m = *impl_;
    m.settings = CurrentSettings();
    m.listening = m.security;
    std::size_t protseqs = 0;
    for (Protseq p : {Protseq::Tcp, Protseq::Local})
        protseqs += std::any_of(m.listeners.begin(), m.listeners.end(), [p](auto &l) { return l->protseq == p; });
    m.settings.maxConnections = std::min(m.settings.maxConnections,
                                         ConnectionsThatFit(protseqs, std::min<std::size_t>(maxCalls, kMaxCallThreads)));
    try {
        m.memory = MemoryBudget::Make(kRequestsHeldInAll * m.settings.maxMessage,
                                      kRequestsHeldPerPeer * m.settings.maxMessage);
    } catch (const std::bad_alloc &) {
        return ERROR_OUTOFMEMORY;
    }
    m.loopEvents = Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!m.loopEvents || !m.wake || !m.stopCalls) return RPC_S_OUT_OF_RESOURCES;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m.wake.fd();
    epoll_ctl(m.loopEvents.fd(), EPOLL_CTL_ADD, m.wake.fd(), &ev);
    m.stopRequested = false;
    m.draining = false;
    // One thread per concurrent call, all made now.
    std::size_t count = std::min<std::size_t>(maxCalls, kMaxCallThreads);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            auto t = std::make_unique<CallThread>();
            if (!t->events || !t->wake) throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
            for (int fd : {t->wake.fd(), m.stopCalls.fd()}) {
                ev.data.fd = fd;
                epoll_ctl(t->events.fd(), EPOLL_CTL_ADD, fd, &ev);
            }
            CallThread &self = *t;
            m.threads.push_back(std::move(t));
            self.thread = std::thread([&m, &self] { m.Work(self); });
        }
        m.loop = std::thread([&m] { m.Run(); });
    } catch (const std::system_error &) {
        g.unlock(); // the drain takes the lock itself
        m.Drain();
        return ERROR_MAX_THRDS_REACHED;
    } catch (const std::bad_alloc &) {
        g.unlock();
        m.Drain();
        return ERROR_OUTOFMEMORY;
    }
    m.state = State::Listening;
    return RPC_S_OK;
}

bool Server::listening() const {
    std::lock_guard g(impl_->mutex);
    // False while stopping as well, even though calls may still be running.
    return impl_->state == State::Listening;
}

RpcStatus Server::StopListening() {
    {
        std::lock_guard g(impl_->mutex);
        // Of several callers only the first gets RPC_S_OK; the others find the state already
        // changed.
        if (impl_->state != State::Listening) return RPC_S_NOT_LISTENING;
        impl_->state = State::Stopping;
        impl_->stopRequested = true;
    }
    impl_->Wake();
    return RPC_S_OK;
}

void Server::SetChore(std::function<void()> chore) {
    std::lock_guard g(impl_->mutex);
    impl_->chore = std::move(chore);
}

void Server::SetSecurity(ServerSecurity security) {
    std::lock_guard g(impl_->mutex);
    impl_->security = std::move(security);
}

ServerSecurity Server::security() const {
    std::lock_guard g(impl_->mutex);
    return impl_->security;
}

void Server::SetReport(std::function<void(const std::string &)> report) {
    std::lock_guard g(impl_->mutex);
    impl_->report = std::move(report);
}

RpcStatus Server::WaitForStop() {
    std::unique_lock g(impl_->mutex);
    if (impl_->state == State::Idle) return RPC_S_NOT_LISTENING;
    // The predicate covers spurious wake-ups. Called while still listening, this waits for a stop
    // that someone else requests.
    impl_->stateChanged.wait(g, [this] { return impl_->state == State::Idle; });
    return RPC_S_OK;
}

Server &ProcessServer() {
    // Made at first use, once even if threads race for it; its destructor runs at process exit and
    // waits for calls there.
    static Server server;
    return server;
}

} // namespace dmi::rpc

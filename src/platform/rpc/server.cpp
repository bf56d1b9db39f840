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
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <deque>
#include <thread>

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

constexpr std::size_t kMaxCallThreads = 64;

enum class State { Idle, Listening, Stopping };

constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A call running longer than this lets the loop thread serve the other connections of its
// thread, and the loop thread looks this often.
constexpr Millis kStalled{50};

// One call thread and the connections it serves: its own event set, so that threads never
// contend on one, and an event to wake it for queued calls.
struct CallThread {
    Socket events{::epoll_create1(EPOLL_CLOEXEC)};
    Socket wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<Clock::rep> callStarted{0}; // 0 while no call runs
    std::mutex mutex; // the map; taken by the thread itself, by accept and by close
    std::map<int, std::shared_ptr<ServerConnection>> connections;
    bool watched = false; // by the loop thread, which alone reads and writes it
    std::thread thread;
};

} // namespace

// Each connection belongs to one call thread, which reads its requests and runs each one
// to the end itself: no hand-off on the way of a call. Each connection is armed one-shot,
// so it has one owner at a time. The loop thread accepts, spreads connections over the call
// threads, closes idle ones, and takes over the connections of a thread stuck in a long
// call: it queues their calls for a free thread, up to the bound, and refuses the rest as
// too busy.
struct Server::Impl {
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Listener>> listeners;
    InterfaceRegistry registry;
    State state = State::Idle;
    std::condition_variable stateChanged;
    bool stopRequested = false;
    std::thread loop;
    Socket wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Socket stopCalls{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // written once, never read

    // While listening.
    Settings settings;
    Socket loopEvents;
    std::vector<std::unique_ptr<CallThread>> threads;
    std::map<int, Listener *> watchedListeners; // loop thread only
    std::map<int, std::size_t> watchedThreads;  // event-set fd to thread; loop thread only
    std::atomic<bool> draining{false};

    std::atomic<std::size_t> connectionCount{0};

    std::mutex queueMutex;
    std::condition_variable quiet;
    std::deque<std::shared_ptr<ServerConnection>> queue;
    std::size_t queuedCalls = 0;
    std::atomic<std::size_t> queued{0}; // connections in the queue, read without the lock
    std::atomic<std::size_t> busy{0};   // threads holding an event or a queued connection

    void Wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof one);
    }
    void Run();
    void Drain();
    void WatchNewListeners();
    void WatchStalledThreads();
    void Accept(Listener &l);
    int SweepIdle();
    std::shared_ptr<ServerConnection> Find(CallThread &t, int fd);
    void Close(const std::shared_ptr<ServerConnection> &c, bool forError);
    void Rearm(const std::shared_ptr<ServerConnection> &c);
    ServerAssociation::Verdict Read(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer,
                                    std::vector<IncomingCall> &received, bool &closed);
    void TakeOver(int threadEvents, std::vector<std::uint8_t> &buffer);

    void Work(CallThread &self);
    void Serve(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer);
    bool RunQueued(CallThread &self);
    void Execute(CallThread &self, const std::shared_ptr<ServerConnection> &c, const IncomingCall &call);
    void RunCall(const std::shared_ptr<ServerConnection> &c, const IncomingCall &call);
    void Hold();
    void Release();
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

RpcStatus Server::Listen(unsigned, unsigned maxCalls) {
    if (maxCalls == 0) return RPC_S_MAX_CALLS_TOO_SMALL;
    std::lock_guard g(impl_->mutex);
    if (impl_->state != State::Idle) return RPC_S_ALREADY_LISTENING;
    if (impl_->listeners.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    if (impl_->loop.joinable()) impl_->loop.join();
    for (auto &l : impl_->listeners)
        if (RpcStatus s = ReopenListener(*l); s != RPC_S_OK) return s;
    Impl &m = *impl_;
    m.settings = CurrentSettings();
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
        m.Drain();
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
        if (!l->socket || watchedListeners.count(l->socket.fd())) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = l->socket.fd();
        if (epoll_ctl(loopEvents.fd(), EPOLL_CTL_ADD, l->socket.fd(), &ev) == 0) watchedListeners[l->socket.fd()] = l.get();
    }
}

void Server::Impl::Run() {
    WatchNewListeners();
    std::vector<std::uint8_t> buffer(65536);
    epoll_event events[16];
    for (;;) {
        {
            std::lock_guard g(mutex);
            if (stopRequested) break;
        }
        WatchStalledThreads();
        int idle = SweepIdle();
        int n = epoll_wait(loopEvents.fd(), events, 16, idle < 0 ? int(kStalled.count()) : std::min<int>(idle, int(kStalled.count())));
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake.fd()) {
                std::uint64_t v;
                while (::read(wake.fd(), &v, sizeof v) > 0) {
                }
                WatchNewListeners();
            } else if (watchedThreads.count(fd)) {
                TakeOver(fd, buffer);
            } else if (auto l = watchedListeners.find(fd); l != watchedListeners.end()) {
                Accept(*l->second);
            }
        }
    }
    Drain();
}

void Server::Impl::WatchStalledThreads() {
    auto now = Clock::now().time_since_epoch().count();
    auto limit = std::chrono::duration_cast<Clock::duration>(kStalled).count();
    for (std::size_t i = 0; i < threads.size(); ++i) {
        CallThread &t = *threads[i];
        auto started = t.callStarted.load();
        bool stalled = started != 0 && now - started >= limit;
        if (stalled == t.watched) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = t.events.fd();
        epoll_ctl(loopEvents.fd(), stalled ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, t.events.fd(), &ev);
        if (stalled)
            watchedThreads[t.events.fd()] = i;
        else
            watchedThreads.erase(t.events.fd());
        t.watched = stalled;
    }
}

void Server::Impl::Drain() {
    {
        // New callers are refused at once rather than left in a backlog nobody accepts from.
        std::lock_guard g(mutex);
        for (auto &l : listeners) CloseListener(*l);
    }
    watchedListeners.clear();
    for (auto &[fd, i] : watchedThreads) epoll_ctl(loopEvents.fd(), EPOLL_CTL_DEL, fd, nullptr);
    watchedThreads.clear();
    draining = true;
    {
        std::unique_lock g(queueMutex);
        quiet.wait(g, [this] { return busy == 0 && queue.empty(); });
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopCalls.fd(), &one, sizeof one);
    for (auto &t : threads)
        if (t->thread.joinable()) t->thread.join();
    std::uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(stopCalls.fd(), &v, sizeof v);
    for (auto &t : threads) {
        std::lock_guard g(t->mutex);
        for (auto &[fd, c] : t->connections) c->Shutdown();
    }
    threads.clear();
    connectionCount = 0;
    loopEvents.reset();
    std::lock_guard g(mutex);
    state = State::Idle;
    stateChanged.notify_all();
}

void Server::Impl::Accept(Listener &l) {
    for (;;) {
        Socket s(::accept4(l.socket.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s) return; // EAGAIN, or a failure to retry on the next readiness
        if (connectionCount >= settings.maxConnections) {
            Count(Counter::ConnectionsRejected);
            continue;
        }
        if (l.protseq == Protseq::Tcp) {
            int one = 1;
            setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        ServerAssociation::Config config{settings.maxFragment, settings.maxMessage, 64, l.endpoint};
        auto c = std::make_shared<ServerConnection>(std::move(s), registry, config, settings.serverIdleTimeout);
        std::size_t home = 0, fewest = SIZE_MAX;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            std::lock_guard g(threads[i]->mutex);
            if (threads[i]->connections.size() < fewest) fewest = threads[i]->connections.size(), home = i;
        }
        c->home = home;
        int fd = c->fd();
        epoll_event ev{};
        ev.events = kConnectionEvents;
        ev.data.fd = fd;
        CallThread &t = *threads[home];
        std::lock_guard g(t.mutex);
        t.connections[fd] = c;
        if (epoll_ctl(t.events.fd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
            t.connections.erase(fd);
            continue;
        }
        ++connectionCount;
    }
}

int Server::Impl::SweepIdle() {
    auto now = Clock::now();
    auto next = Millis(1000);
    std::vector<std::shared_ptr<ServerConnection>> expired;
    if (connectionCount == 0) return -1;
    for (auto &t : threads) {
        std::lock_guard g(t->mutex);
        for (auto &[fd, c] : t->connections) {
            if (c->owned) continue;
            auto idle = std::chrono::duration_cast<Millis>(now - c->lastActivity());
            if (idle >= settings.serverIdleTimeout)
                expired.push_back(c);
            else
                next = std::min(next, settings.serverIdleTimeout - idle);
        }
    }
    for (auto &c : expired) Close(c, c->association().midMessage());
    return int(std::max<Millis::rep>(next.count(), 1));
}

void Server::Impl::Close(const std::shared_ptr<ServerConnection> &c, bool forError) {
    {
        CallThread &t = *threads[c->home];
        std::lock_guard g(t.mutex);
        auto it = t.connections.find(c->fd());
        if (it == t.connections.end() || it->second != c) return;
        t.connections.erase(it);
        epoll_ctl(t.events.fd(), EPOLL_CTL_DEL, c->fd(), nullptr);
        --connectionCount;
    }
    if (forError) Count(Counter::ConnectionsClosedForErrors);
    c->Shutdown(); // the descriptor itself closes with the last owner
}

void Server::Impl::Rearm(const std::shared_ptr<ServerConnection> &c) {
    c->owned = false;
    if (draining) return;
    epoll_event ev{};
    ev.events = kConnectionEvents;
    ev.data.fd = c->fd();
    epoll_ctl(threads[c->home]->events.fd(), EPOLL_CTL_MOD, c->fd(), &ev);
}

void Server::Impl::TakeOver(int threadEvents, std::vector<std::uint8_t> &buffer) {
    CallThread &home = *threads[watchedThreads.at(threadEvents)];
    if (home.callStarted == 0) { // its call has ended: the thread serves its own again
        epoll_ctl(loopEvents.fd(), EPOLL_CTL_DEL, threadEvents, nullptr);
        watchedThreads.erase(threadEvents);
        home.watched = false;
        return;
    }
    epoll_event ev;
    if (epoll_wait(threadEvents, &ev, 1, 0) != 1) return;
    auto c = Find(home, ev.data.fd);
    if (!c) return; // the thread's own wake-up or stop event: not ours to take
    c->owned = true;
    std::vector<IncomingCall> received;
    bool closed;
    auto verdict = Read(c, buffer, received, closed);
    if (!received.empty()) {
        std::unique_lock g(queueMutex);
        if (queuedCalls + received.size() <= settings.callQueue) {
            queuedCalls += received.size();
            c->Enqueue(received);
            queue.push_back(c);
            ++queued;
            g.unlock();
            // Wake a thread that runs no call; if none, the next to finish one looks.
            for (auto &t : threads)
                if (t->callStarted == 0) {
                    std::uint64_t one = 1;
                    [[maybe_unused]] ssize_t n = ::write(t->wake.fd(), &one, sizeof one);
                    break;
                }
            return; // stays owned until a call thread has run its calls
        }
        g.unlock();
        for (const IncomingCall &call : received) {
            Octets fault;
            AppendFault(fault, call.callId, call.contextId, nca::kServerTooBusy, true);
            Count(Counter::FaultsSent);
            Count(Counter::PdusSent);
            c->Send(fault);
        }
    }
    if (verdict == ServerAssociation::Verdict::Close)
        Close(c, !closed);
    else
        Rearm(c);
}

void Server::Impl::Hold() { ++busy; }

void Server::Impl::Release() {
    if (--busy == 0 && draining) {
        std::lock_guard g(queueMutex);
        quiet.notify_all();
    }
}

void Server::Impl::Work(CallThread &self) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        while (RunQueued(self)) {
        }
        epoll_event ev;
        if (epoll_wait(self.events.fd(), &ev, 1, -1) != 1) continue;
        int fd = ev.data.fd;
        if (fd == stopCalls.fd()) return;
        if (fd == self.wake.fd()) {
            std::uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
            continue;
        }
        Hold();
        if (auto c = draining ? nullptr : Find(self, fd)) Serve(c, buffer);
        Release();
        // Draining leaves the connection unarmed; it is closed at the end.
    }
}

void Server::Impl::Serve(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer) {
    c->owned = true;
    std::vector<IncomingCall> received;
    bool closed;
    auto verdict = Read(c, buffer, received, closed);
    for (const IncomingCall &call : received) Execute(*threads[c->home], c, call);
    if (verdict == ServerAssociation::Verdict::Close)
        Close(c, !closed);
    else
        Rearm(c);
}

bool Server::Impl::RunQueued(CallThread &self) {
    if (queued == 0) return false;
    std::shared_ptr<ServerConnection> c;
    {
        std::lock_guard g(queueMutex);
        if (queue.empty()) return false;
        c = std::move(queue.front());
        queue.pop_front();
        --queued;
        ++busy;
    }
    IncomingCall call;
    while (c->NextCall(call)) {
        {
            std::lock_guard g(queueMutex);
            --queuedCalls;
        }
        Execute(self, c, call);
    }
    Rearm(c);
    Release();
    return true;
}

void Server::Impl::Execute(CallThread &self, const std::shared_ptr<ServerConnection> &c, const IncomingCall &call) {
    self.callStarted = Clock::now().time_since_epoch().count();
    RunCall(c, call);
    self.callStarted = 0;
}

std::shared_ptr<ServerConnection> Server::Impl::Find(CallThread &t, int fd) {
    std::lock_guard g(t.mutex);
    auto it = t.connections.find(fd);
    return it == t.connections.end() ? nullptr : it->second;
}

ServerAssociation::Verdict Server::Impl::Read(const std::shared_ptr<ServerConnection> &c,
                                              std::vector<std::uint8_t> &buffer, std::vector<IncomingCall> &received,
                                              bool &closed) {
    closed = false;
    ssize_t got;
    do got = ::recv(c->fd(), buffer.data(), buffer.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ServerAssociation::Verdict::Continue;
    if (got <= 0) {
        closed = true;
        return ServerAssociation::Verdict::Close;
    }
    Count(Counter::BytesReceived, std::size_t(got));
    c->Touch();
    ServerAssociation::Output out;
    auto verdict = c->association().Receive({buffer.data(), std::size_t(got)}, out);
    c->Send(out.send);
    for (IncomingCall &call : out.calls)
        if (std::find(out.orphaned.begin(), out.orphaned.end(), call.callId) == out.orphaned.end())
            received.push_back(std::move(call));
    return verdict;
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
        Count(Counter::PdusSent, std::max<std::size_t>(1, (sc.reply().size() + chunk - 1) / chunk));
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
        Count(Counter::FaultsSent);
        Count(Counter::PdusSent);
    }
    c->Send(out);
}

Server &ProcessServer() {
    static Server server;
    return server;
}

} // namespace dmi::rpc

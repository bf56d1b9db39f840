// The loop thread: listeners, the spread of connections over the call threads, idle
// connections, and the connections of call threads stuck in a long call.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/server_impl.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

// Skips listeners already watched, so it can run on every wake-up. One that epoll refuses is not
// recorded and is tried again at the next wake-up.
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

// Each round does the timed work first and then waits for events. Stopping is noticed at the top
// of a round, after the events in hand have been served, and Drain then takes the server down on
// this same thread.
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
        RunChoreWhenDue();
        ResumeAcceptingWhenDue();
        int idle = SweepIdle();
        // The wait is capped at kStalled so that stuck threads are noticed in time: a sweep asking
        // for 1000 ms waits 50, one asking for 20 waits 20, and -1, for no connections, waits 50.
        int n = epoll_wait(loopEvents.fd(), events, 16, idle < 0 ? int(kStalled.count()) : std::min<int>(idle, int(kStalled.count())));
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake.fd()) {
                std::uint64_t v;
                // The eventfd must be emptied, or the level-triggered set would report it again at
                // once. It is non-blocking, so the read after the last one fails and ends the
                // loop.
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

// Watches the event set of a thread whose call has run for kStalled or longer, and stops watching
// once it has not. An epoll descriptor is itself readable while one of its members is ready, so
// the loop wakes for the stuck thread's connections. Only a change of state costs a system call;
// `watched` and watchedThreads must change together.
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

void Server::Impl::RunChoreWhenDue() {
    const Clock::time_point now = Clock::now();
    if (now < nextChore) return;
    // Counted from now rather than from the time it was due, so that periods missed during a slow
    // round are not made up in a burst.
    nextChore = now + kChorePeriod;
    std::function<void()> due;
    {
        std::lock_guard g(mutex);
        // Copied under the lock and run outside it, so that the chore may itself take `mutex`. It
        // runs on the loop thread, and accepting and sweeping wait until it returns.
        due = chore;
    }
    if (due) due();
}

// Stops in a fixed order: refuse new callers, let queued and running calls finish, stop and join
// the call threads, flush replies, then drop the connections. The wait for calls has no time
// limit; the flush has one. Connections may be touched without owning them after the join, since
// no call thread is left.
void Server::Impl::Drain() {
    {
        // New callers are refused at once rather than left in a backlog nobody accepts from.
        std::lock_guard g(mutex);
        for (auto &l : listeners) CloseListener(*l);
    }
    watchedListeners.clear();
    acceptPausedUntil.reset();
    for (auto &[fd, i] : watchedThreads) epoll_ctl(loopEvents.fd(), EPOLL_CTL_DEL, fd, nullptr);
    watchedThreads.clear();
    // Set before the wait below: from here on Disown and Park no longer put a connection back into
    // an event set.
    draining = true;
    {
        std::unique_lock g(queueMutex);
        quiet.wait(g, [this] {
            return queue.empty() && std::none_of(threads.begin(), threads.end(), [](auto &t) { return t->busy.load(); });
        });
    }
    std::uint64_t one = 1;
    // One write wakes every call thread, because the descriptor stays readable until it is read.
    // It is read back only after the join, which leaves it clear for the next time the server
    // listens.
    [[maybe_unused]] ssize_t n = ::write(stopCalls.fd(), &one, sizeof one);
    for (auto &t : threads)
        if (t->thread.joinable()) t->thread.join();
    std::uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(stopCalls.fd(), &v, sizeof v);
    // Replies of the calls that completed still go out, to peers that take them soon enough.
    const Deadline flushed = Deadline::After(std::min(kStopFlush, settings.serverIdleTimeout));
    for (auto &t : threads) {
        std::lock_guard g(t->mutex);
        for (auto &[fd, c] : t->connections) {
            c->FlushBefore(flushed);
            c->Hangup();
        }
    }
    threads.clear();
    // The connections went with their threads and not through Close, so the counts have to be
    // cleared here.
    connectionCount[0] = connectionCount[1] = 0;
    loopEvents.reset();
    std::lock_guard g(mutex);
    // Last, under `mutex`, so that whoever waits for Idle finds the threads and the event set
    // already gone.
    state = State::Idle;
    stateChanged.notify_all();
}

void Server::Impl::Report(const std::string &line) {
    std::function<void(const std::string &)> to;
    {
        std::lock_guard g(mutex);
        to = report;
    }
    if (to) to(line);
}

// Takes the listeners out of the event set but keeps them in watchedListeners, from which
// ResumeAcceptingWhenDue adds them again. Trouble is reported once: three failed attempts in a row
// give one line now and, at the next accept that succeeds, one line naming 3.
void Server::Impl::PauseAccepting(int error) {
    Count(Counter::AcceptsFailed);
    ++acceptsFailedUnreported;
    for (auto &[fd, l] : watchedListeners) epoll_ctl(loopEvents.fd(), EPOLL_CTL_DEL, fd, nullptr);
    acceptPausedUntil = Clock::now() + kAcceptPause;
    if (acceptTroubleReported) return;
    acceptTroubleReported = true;
    Report(std::string("cannot accept connections: ") + std::strerror(error) + "; open connections are still served, " +
           "new ones wait (accepting again every " + std::to_string(kAcceptPause.count()) + " ms)");
}

void Server::Impl::ResumeAcceptingWhenDue() {
    if (!acceptPausedUntil || Clock::now() < *acceptPausedUntil) return;
    acceptPausedUntil.reset();
    epoll_event ev{};
    ev.events = EPOLLIN;
    for (auto &[fd, l] : watchedListeners) {
        ev.data.fd = fd;
        epoll_ctl(loopEvents.fd(), EPOLL_CTL_ADD, fd, &ev);
    }
}

// Takes up to kAcceptBatch callers; any left keep the level-triggered listener ready for the next
// round. The listening socket has to be non-blocking, or the accept after the last caller would
// hold up the loop thread.
void Server::Impl::Accept(Listener &l) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        // Blocking, for the call thread's dwell; every other read and write does not wait.
        Socket s(::accept4(l.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!s) {
            // The caller gave up or a signal came in: neither says anything about the next caller,
            // though the attempt uses up one turn of the batch.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting(errno);
            return; // EAGAIN, or a failure to retry on the next readiness
        }
        if (acceptTroubleReported) {
            Report("accepting connections again, after " + std::to_string(acceptsFailedUnreported) + " failed accept(s)");
            acceptTroubleReported = false;
            acceptsFailedUnreported = 0;
        }
        try {
            Admit(l, std::move(s));
        } catch (const std::bad_alloc &) {
            PauseAccepting(ENOMEM); // the socket it could not make room for is closed
            return;
        }
    }
}

namespace {

// Whose connection it is, for its shares of the memory budget, the connection limit and the
// call queue: the peer's address, or its user on this host.
std::string HolderOf(const Listener &l, int fd) {
    // All connections of one local user share a holder whichever process made them: uid 1000 gives
    // "local user 1000".
    if (l.protseq == Protseq::Tcp) return PeerAddressText(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    return "local user " + std::to_string(cred.uid);
}

} // namespace

void Server::Impl::Admit(Listener &l, Socket s) {
    if (connectionCount[int(l.protseq)] >= settings.maxConnections && !MakeRoom(l.protseq)) {
        Count(Counter::ConnectionsRejected);
        return;
    }
    if (l.protseq == Protseq::Tcp) {
        int one = 1;
        setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    timeval dwell{0, int(std::chrono::duration_cast<std::chrono::microseconds>(kDwell).count())};
    if (setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &dwell, sizeof dwell) != 0)
        fcntl(s.fd(), F_SETFL, O_NONBLOCK); // a dwell must not wait for ever: then it waits not at all
    std::string holder = HolderOf(l, s.fd());
    ServerAssociation::Config config{settings.maxFragment, settings.maxMessage, 64, l.endpoint,
                                     memory->PeerNamed(holder), listening.mechanism,
                                     l.protseq == Protseq::Local && listening.localCallersExempt
                                         ? AuthnLevel::None
                                         : listening.requiredLevel};
    auto c = std::make_shared<ServerConnection>(std::move(s), std::move(holder), registry, config,
                                                kOutputHeldPerConnection * settings.maxMessage);
    c->protseq = l.protseq;
    c->armed = kConnectionEvents;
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
        return;
    }
    t.held = t.connections.size();
    ++connectionCount[int(l.protseq)];
}

// Tests the peer's deadlines for binding, completing a fragment and taking replies, then plain
// idleness. A limit not yet reached lowers `next` to what remains of it: unbound for 3000 ms of
// 5000 leaves at most 2000. Missing a peer deadline counts as an error; idleness does so only in
// the middle of a message.
bool Server::Impl::Expired(const ServerConnection &c, Clock::time_point now, Millis &next, bool &forError) const {
    const Millis deadline = std::min(kPeerDeadline, settings.serverIdleTimeout);
    auto since = [&](Clock::time_point t) { return std::chrono::duration_cast<Millis>(now - t); };
    auto due = [&](Millis elapsed, Millis limit) {
        if (elapsed >= limit) return true;
        next = std::min(next, limit - elapsed);
        return false;
    };
    forError = true;
    if (!c.bound && due(since(c.accepted), deadline)) return true;
    if (Clock::rep f = c.fragmentSince.load(std::memory_order_relaxed);
        f != 0 && due(since(Clock::time_point(Clock::duration(f))), deadline))
        return true;
    if (Clock::rep o = c.outputSince(); o != 0 && due(since(Clock::time_point(Clock::duration(o))), deadline))
        return true;
    forError = c.midMessage;
    return due(since(c.lastActivity()), settings.serverIdleTimeout);
}

int Server::Impl::SweepIdle() {
    auto now = Clock::now();
    auto next = Millis(1000);
    std::vector<std::pair<std::shared_ptr<ServerConnection>, bool>> expired;
    if (connections() == 0) return -1;
    for (auto &t : threads) {
        std::lock_guard g(t->mutex);
        for (auto &[fd, c] : t->connections) {
            bool forError = false;
            // An owned connection is being served or queued, so its times do not count against it
            // now.
            if (!c->owned() && Expired(*c, now, next, forError)) expired.emplace_back(c, forError);
        }
    }
    // Closed after the loop, because Close takes the thread's mutex and erases from the very map
    // being walked.
    for (auto &[c, forError] : expired) Close(c, forError);
    // At least 1 ms, so that a remainder rounded down to nothing does not make the loop spin.
    return int(std::max<Millis::rep>(next.count(), 1));
}

// The peer that holds the most connections gives one up, so that a flood of connections from
// one address (or one local user) turns over its own and never a newcomer of another peer,
// whose bind may still be waiting in its socket. Within that peer: unbound ones first, the
// oldest first, then the longest idle.
bool Server::Impl::MakeRoom(Protseq protseq) {
    struct Holding {
        std::size_t held = 0;
        std::shared_ptr<ServerConnection> oldest;
        // The connection whose holder() the key views: a call thread may close and free it
        // once its thread's lock is let go.
        std::shared_ptr<ServerConnection> named;
    };
    std::unordered_map<std::string_view, Holding> holders;
    auto rank = [](const ServerConnection &c) {
        return std::pair{c.bound.load(), c.bound ? c.lastActivity() : c.accepted};
    };
    for (auto &t : threads) {
        std::lock_guard g(t->mutex);
        for (auto &[fd, c] : t->connections) {
            if (c->protseq != protseq) continue;
            Holding &h = holders[c->holder()];
            if (!h.named) h.named = c;
            ++h.held;
            if (c->owned() || c->hasOutput() || (c->bound && c->midMessage)) continue;
            if (!h.oldest || rank(*c) < rank(*h.oldest)) h.oldest = c;
        }
    }
    const Holding *most = nullptr;
    for (const auto &[name, h] : holders)
        if (h.oldest && (!most || h.held > most->held)) most = &h;
    if (!most) return false;
    Count(Counter::ConnectionsRejected);
    Close(most->oldest, false);
    return true;
}

// Takes the connection out of its thread's map and event set, drops its waiting calls and hangs
// up. A second close finds the entry gone and returns, so the counts fall once for each
// connection.
void Server::Impl::Close(const std::shared_ptr<ServerConnection> &c, bool forError) {
    {
        CallThread &t = *threads[c->home];
        std::lock_guard g(t.mutex);
        auto it = t.connections.find(c->fd());
        if (it == t.connections.end() || it->second != c) return;
        t.connections.erase(it);
        t.held = t.connections.size();
        // Removed explicitly, since other holders of the pointer may keep the descriptor open, and
        // an open one would go on raising events.
        epoll_ctl(t.events.fd(), EPOLL_CTL_DEL, c->fd(), nullptr);
        --connectionCount[int(c->protseq)];
    }
    if (forError) Count(Counter::ConnectionsClosedForErrors);
    // DropWaiting has released the connection's lock by the time Unqueue takes queueMutex, so the
    // two are not nested here.
    Unqueue(*c, c->DropWaiting());
    c->Hangup(); // the descriptor itself closes with the last owner
}

void Server::Impl::Rearm(const std::shared_ptr<ServerConnection> &c) {
    const std::uint32_t want = c->hasOutput() ? kOutputEvents : kConnectionEvents;
    if (c->armed.load(std::memory_order_relaxed) == want) return; // every call: a read, no write
    c->armed = want;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = c->fd();
    epoll_ctl(threads[c->home]->events.fd(), EPOLL_CTL_MOD, c->fd(), &ev); // parked: not in the set, Watch adds it
}

// The caller must own `c`. With the replies all out and calls held back, ownership passes on with
// the queue entry; otherwise the connection is let go, and calls still held back wait for the next
// flush.
void Server::Impl::FlushOrClose(const std::shared_ptr<ServerConnection> &c) {
    if (c->Flush()) {
        if (!c->hasOutput() && c->hasCallsWaiting())
            QueueWaiting(c);
        else
            Disown(c);
        return;
    }
    Close(c, true);
    c->ownership = ServerConnection::Ownership::Free; // out of every set: nobody puts it back
}

// Moves the calls out, so the caller must not use those from `from` on afterwards. They are not
// marked queued here, which keeps them out of the figures Unqueue lowers.
void Server::Impl::HoldBack(const std::shared_ptr<ServerConnection> &c, std::vector<IncomingCall> &calls,
                            std::size_t from) {
    std::vector<IncomingCall> rest(std::make_move_iterator(calls.begin() + std::ptrdiff_t(from)),
                                   std::make_move_iterator(calls.end()));
    c->Enqueue(rest);
}

void Server::Impl::QueueWaiting(const std::shared_ptr<ServerConnection> &c) {
    {
        std::lock_guard g(queueMutex);
        // Queued before callStarted is looked at below: a thread that ends its call just after
        // that look then finds the connection already here.
        queue.push_back(c);
        ++queued;
    }
    // Wake a thread that runs no call; if none, the next to finish one looks.
    for (auto &t : threads)
        if (t->callStarted == 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(t->wake.fd(), &one, sizeof one);
            break;
        }
}

void Server::Impl::Unqueue(const ServerConnection &c, std::size_t count) {
    if (count == 0) return;
    std::lock_guard g(queueMutex);
    queuedCalls -= count;
    // A holder's entry goes when its count reaches zero: of 5 queued, taking 2 leaves 3, and
    // taking those 3 erases it, so the map does not grow with past peers.
    if (auto it = queuedByHolder.find(c.holder()); it != queuedByHolder.end() && (it->second -= count) == 0)
        queuedByHolder.erase(it);
}

bool Server::Impl::Own(const std::shared_ptr<ServerConnection> &c) {
    auto expected = ServerConnection::Ownership::Free;
    return c->ownership.compare_exchange_strong(expected, ServerConnection::Ownership::Owned);
}

void Server::Impl::Disown(const std::shared_ptr<ServerConnection> &c) {
    // Done while still owned, because after the exchange another thread may take the connection
    // and change what it waits for.
    Rearm(c);
    auto expected = ServerConnection::Ownership::Owned;
    if (c->ownership.compare_exchange_strong(expected, ServerConnection::Ownership::Free)) return;
    // Freed before Watch adds it, or the event that follows could find it still owned and park it
    // again.
    c->ownership = ServerConnection::Ownership::Free; // parked
    if (!draining) Watch(c);
}

void Server::Impl::Park(const std::shared_ptr<ServerConnection> &c) {
    // Out of the set altogether: a level-triggered hang-up would show even with no events asked.
    epoll_ctl(threads[c->home]->events.fd(), EPOLL_CTL_DEL, c->fd(), nullptr);
    auto expected = ServerConnection::Ownership::Owned;
    if (c->ownership.compare_exchange_strong(expected, ServerConnection::Ownership::Parked)) return;
    // Let go of in the meantime, or never owned: the owner will not put it back.
    if (expected == ServerConnection::Ownership::Free && !draining) Watch(c);
}

void Server::Impl::Watch(const std::shared_ptr<ServerConnection> &c) {
    epoll_event ev{};
    ev.events = c->hasOutput() ? kOutputEvents : kConnectionEvents;
    c->armed = ev.events;
    ev.data.fd = c->fd();
    epoll_ctl(threads[c->home]->events.fd(), EPOLL_CTL_ADD, c->fd(), &ev);
}

// Serves one ready connection of a stuck thread. A connection it cannot own is parked, or its
// level-triggered event would wake the loop again and again.
void Server::Impl::TakeOver(int threadEvents, std::vector<std::uint8_t> &buffer) {
    CallThread &home = *threads[watchedThreads.at(threadEvents)];
    if (home.callStarted == 0) { // its call has ended: the thread serves its own again
        epoll_ctl(loopEvents.fd(), EPOLL_CTL_DEL, threadEvents, nullptr);
        watchedThreads.erase(threadEvents);
        home.watched = false;
        return;
    }
    epoll_event ev;
    // Does not wait, and takes a single event: the thread may have picked it up meanwhile, and
    // further ready connections keep the set readable for the next round.
    if (epoll_wait(threadEvents, &ev, 1, 0) != 1) return;
    auto c = Find(home, ev.data.fd);
    if (!c) return; // the thread's own wake-up or stop event: not ours to take
    if (!Own(c)) {
        Park(c);
        return;
    }
    if (c->hasOutput()) {
        FlushOrClose(c);
        return;
    }
    try {
        ServeForStalled(c, buffer);
    } catch (const std::bad_alloc &) {
        Close(c, true); // its calls refused by closing it; the server goes on
        c->ownership = ServerConnection::Ownership::Free;
    }
}

// Queues the calls of one read all together or refuses them all. With callQueue at 10 a holder may
// have 5 queued: holding 4 and sending 2 more, it is refused although the queue has room. With
// callQueue at 1 the half rounds to 0, and the minimum of 1 still lets a call in.
void Server::Impl::ServeForStalled(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer) {
    ServerAssociation::Output out;
    bool closed;
    auto verdict = Read(c, buffer, out, closed);
    std::vector<IncomingCall> &received = out.calls;
    if (!received.empty()) {
        std::unique_lock g(queueMutex);
        // One peer may hold half the queue, so that a peer sending calls it never reads the
        // replies of leaves room for the others.
        std::size_t &mine = queuedByHolder[c->holder()];
        if (queuedCalls + received.size() <= settings.callQueue &&
            mine + received.size() <= std::max<std::size_t>(settings.callQueue / 2, 1)) {
            queuedCalls += received.size();
            mine += received.size();
            // Marked and counted before they become visible in the connection, so that a close
            // dropping them subtracts what was added.
            for (IncomingCall &call : received) call.queued = true;
            c->Enqueue(received);
            // QueueWaiting locks queueMutex itself, so it must be released first.
            g.unlock();
            QueueWaiting(c);
            return; // stays owned until a call thread has run its calls
        }
        // The lookup above created an entry if there was none; an empty one is taken out again.
        if (mine == 0) queuedByHolder.erase(c->holder());
        g.unlock();
        for (const IncomingCall &call : received) {
            FaultPdu fault = EncodeFault(call.callId, call.contextId, nca::kServerTooBusy, true);
            Count(Counter::FaultsSent);
            Count(Counter::PdusSent);
            c->Send(fault);
        }
    }
    if (verdict == ServerAssociation::Verdict::Close)
        Close(c, !closed);
    else
        Disown(c);
}

// Returns a shared pointer, so the connection stays alive after the lock is released even if
// another thread closes it.
std::shared_ptr<ServerConnection> Server::Impl::Find(CallThread &t, int fd) {
    std::lock_guard g(t.mutex);
    auto it = t.connections.find(fd);
    return it == t.connections.end() ? nullptr : it->second;
}

// The caller must own `c`, as the association is used without a lock. It makes one receive of at
// most the buffer's size; anything beyond stays in the socket and raises the next event.
ServerAssociation::Verdict Server::Impl::Read(const std::shared_ptr<ServerConnection> &c,
                                              std::vector<std::uint8_t> &buffer, ServerAssociation::Output &out,
                                              bool &closed, bool wait, bool *idle) {
    closed = false;
    out.Clear();
    if (idle) *idle = false;
    ssize_t got;
    // With `wait`, the socket's receive timeout ends the call, and it then fails with EAGAIN just
    // as an empty non-blocking read does.
    do got = ::recv(c->fd(), buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (idle) *idle = true;
        return ServerAssociation::Verdict::Continue;
    }
    if (got <= 0) {
        closed = true;
        return ServerAssociation::Verdict::Close;
    }
    Count(Counter::BytesReceived, std::size_t(got));
    c->Touch();
    // Taken before Receive, so that NoteFragments can tell a new partial fragment from one that
    // was already arriving.
    const std::uint64_t fragmentsBefore = c->association().fragments();
    auto verdict = c->association().Receive({buffer.data(), std::size_t(got)}, out);
    c->NoteFragments(fragmentsBefore);
    c->Send(out.send);
    if (!out.orphaned.empty())
        std::erase_if(out.calls, [&](const IncomingCall &call) {
            // With calls 7, 8 and 9 received and 8 orphaned, 7 and 9 are left to run, in their
            // order.
            return std::find(out.orphaned.begin(), out.orphaned.end(), call.callId) != out.orphaned.end();
        });
    return verdict;
}

} // namespace dmi::rpc

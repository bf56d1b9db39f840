// The inside of Server, shared by its files: the loop thread (server_loop.cpp) and the
// call threads (call_thread.cpp).
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rpc/memory_budget.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_connection.h"
#include "platform/rpc/settings.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

constexpr std::size_t kMaxCallThreads = 64;

enum class State { Idle, Listening, Stopping };

// Level-triggered and left armed between calls, so that a call costs no re-arming.
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP;
// A connection with replies queued waits for room to write them, and reads no request
// until they have gone: a peer that does not read cannot make the queue grow by asking.
constexpr std::uint32_t kOutputEvents = EPOLLOUT;
// The most octets of replies a peer may leave unread, in largest requests' worth (a reply
// is bounded as a request is): past it, it is cut off.
constexpr std::size_t kOutputHeldPerConnection = 2;
// A call running longer than this lets the loop thread serve the other connections of its
// thread, and the loop thread looks this often.
constexpr Millis kStalled{50};
// A call thread whose one connection just had a call waits for that connection's next
// request this long in a receive of its own (one system call, where a wait for events and
// a read are two), then goes back to its event set. Connections are blocking sockets with
// this receive timeout; every other read and write of theirs is non-blocking.
constexpr Millis kDwell{1};
// A call thread with other connections dwells too, while they have had no request for this
// long, and for this many calls in a row at most before it looks at its event set: a caller
// that wakes on one of them waits that many calls at the most.
constexpr Millis kQuietBesideDwell{10};
constexpr int kDwellTurnsBesideOthers = 16;
// A connection must have bound this long after it was accepted, each fragment must have
// arrived whole this long after its first octet, and queued replies must move at least this
// often (each at most the server idle time): a peer that trickles octets, or does not read,
// cannot hold a connection.
constexpr Millis kPeerDeadline{5000};
// A server that stops gives the replies still queued this long in all to go out.
constexpr Millis kStopFlush{1000};
// Accepts in a row from one listener before the loop thread looks at its other events.
constexpr int kAcceptBatch = 64;
// The memory all connections together, and those of one peer, may hold in requests being
// reassembled: this many of the largest requests.
constexpr std::size_t kRequestsHeldInAll = 8;
constexpr std::size_t kRequestsHeldPerPeer = 2;
// How often the loop thread runs the server's chore.
constexpr Millis kChorePeriod{1000};
// Out of descriptors (or memory) to accept with, the listeners are left alone this long
// rather than polled: a level-triggered listener with a caller waiting would spin.
constexpr Millis kAcceptPause{250};

// Events a call thread takes from its set at once and serves in turn: a thread with several
// connections ready pays one wait for them all rather than one per call.
constexpr int kEventBatch = 16;

// One call thread and the connections it serves: its own event set, so that threads never
// contend on one, and an event to wake it for queued calls.
struct CallThread {
    Socket events{::epoll_create1(EPOLL_CLOEXEC)};
    Socket wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<Clock::rep> callStarted{0}; // 0 while no call runs
    // Holding an event or a queued connection; one per thread, so that calls on different
    // threads write no shared cache line.
    std::atomic<bool> busy{false};
    std::mutex mutex; // the map; taken by the thread itself, by accept and by close
    std::map<int, std::shared_ptr<ServerConnection>> connections;
    std::atomic<std::size_t> held{0}; // the map's size, read without the lock
    bool watched = false; // by the loop thread, which alone reads and writes it
    Octets reply;         // lent to each call the thread runs, so that its calls allocate none
    // Events of the last wait not served yet, from `next` to `count`; a connection's may be
    // stale by its turn (level-triggered: serving it then reads nothing and does no harm).
    std::array<epoll_event, kEventBatch> ready{};
    int readyCount = 0, readyNext = 0;
    std::thread thread;
};

// Each connection belongs to one call thread, which reads its requests and runs each one
// to the end itself: no hand-off on the way of a call. A connection has one owner at a time:
// a thread whose event finds it owned parks it rather than read it. The loop thread
// accepts, spreads connections over the call threads, closes idle ones, and takes over the
// connections of a thread stuck in a long call: it queues their calls for a free thread, up
// to the bound, and refuses the rest as too busy.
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
    std::function<void()> chore; // under `mutex`
    std::function<void(const std::string &)> report; // under `mutex`
    ServerSecurity security; // under `mutex`, copied into `listening` by Listen
    Clock::time_point nextChore{};  // loop thread only

    // While listening.
    Settings settings;
    ServerSecurity listening; // what the connections accepted meanwhile authenticate with
    Socket loopEvents;
    std::vector<std::unique_ptr<CallThread>> threads;
    std::map<int, Listener *> watchedListeners; // loop thread only
    std::map<int, std::size_t> watchedThreads;  // event-set fd to thread; loop thread only
    // Set while the listeners are out of the loop's event set for want of descriptors;
    // loop thread only, as the count of accepts that failed since it was reported.
    std::optional<Clock::time_point> acceptPausedUntil;
    std::uint64_t acceptsFailedUnreported = 0;
    bool acceptTroubleReported = false;
    std::atomic<bool> draining{false};

    // Per protocol sequence, each against the connection limit, so that callers of one never
    // use up the room of the other: the local socket never waits behind TCP.
    std::atomic<std::size_t> connectionCount[2]{};
    std::size_t connections() const noexcept { return connectionCount[0] + connectionCount[1]; }
    std::shared_ptr<MemoryBudget> memory; // made by Listen

    std::mutex queueMutex;
    std::condition_variable quiet;
    std::deque<std::shared_ptr<ServerConnection>> queue;
    std::size_t queuedCalls = 0;
    std::unordered_map<std::string, std::size_t> queuedByHolder; // of queuedCalls, by ServerConnection::holder()
    std::atomic<std::size_t> queued{0}; // connections in the queue, read without the lock

    void Wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.fd(), &one, sizeof one);
    }
    void Run();
    void Drain();
    void WatchNewListeners();
    void WatchStalledThreads();
    void RunChoreWhenDue();
    void Accept(Listener &l);
    void Admit(Listener &l, Socket s);
    // Past the limit: closes the connection of `protseq` that has waited longest for its bind,
    // or else the one idle longest, so that a new caller is served. False if all are busy.
    bool MakeRoom(Protseq protseq);
    // Whether the loop thread should close `c` now, or when it should look again.
    bool Expired(const ServerConnection &c, Clock::time_point now, Millis &next, bool &forError) const;
    void PauseAccepting(int error);
    void ResumeAcceptingWhenDue();
    void Report(const std::string &line);
    int SweepIdle();
    std::shared_ptr<ServerConnection> Find(CallThread &t, int fd);
    void Close(const std::shared_ptr<ServerConnection> &c, bool forError);
    bool Own(const std::shared_ptr<ServerConnection> &c);
    void Disown(const std::shared_ptr<ServerConnection> &c);
    void Park(const std::shared_ptr<ServerConnection> &c);
    void Watch(const std::shared_ptr<ServerConnection> &c);
    // Makes the thread's set wait for what the connection needs now: requests, or room to write.
    void Rearm(const std::shared_ptr<ServerConnection> &c);
    // Sends what the peer takes of its queued replies; closes it on a failure. Once they are
    // all out, calls held back meanwhile go to the queue.
    void FlushOrClose(const std::shared_ptr<ServerConnection> &c);
    // A peer that leaves its replies unread gets no more of its calls run until it reads
    // them: the calls from `from` on wait with the connection (bounded by what one read
    // brings, and not counted against the queue of others).
    void HoldBack(const std::shared_ptr<ServerConnection> &c, std::vector<IncomingCall> &calls, std::size_t from);
    // Hands the connection, owned, with its waiting calls to the next free call thread.
    void QueueWaiting(const std::shared_ptr<ServerConnection> &c);
    // Takes `count` queued calls of `c` off the queue's figures.
    void Unqueue(const ServerConnection &c, std::size_t count);
    // Receives what the connection has into `out` (emptied first): the calls to run, the
    // orphaned ones left out, whatever the association answers already sent. With `wait`,
    // waits up to kDwell for octets; `*idle` then tells that none came.
    ServerAssociation::Verdict Read(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer,
                                    ServerAssociation::Output &out, bool &closed, bool wait = false,
                                    bool *idle = nullptr);
    // Whether the thread may wait on `c` alone for its next request, after `turns` calls in a row.
    bool MayDwell(CallThread &self, const std::shared_ptr<ServerConnection> &c, int turns) const;
    // Whether the thread's connections other than `c` have had no request for kQuietBesideDwell.
    bool OthersQuiet(CallThread &self, const ServerConnection &c) const;
    void TakeOver(int threadEvents, std::vector<std::uint8_t> &buffer);
    // Reads an owned connection of a stalled thread: queues its calls, or refuses them as too busy.
    void ServeForStalled(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer);

    void Work(CallThread &self);
    // Serves one event, waiting for events when none is left from the last wait; false once
    // the server stops.
    bool Step(CallThread &self, std::vector<std::uint8_t> &buffer, ServerAssociation::Output &out);
    void ServeOrClose(CallThread &self, const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer,
                      ServerAssociation::Output &out);
    void Serve(CallThread &self, const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer,
               ServerAssociation::Output &out);
    bool RunQueued(CallThread &self);
    // Runs one call and sends its reply or fault; `started`: when it did, if just read.
    void Execute(CallThread &self, const std::shared_ptr<ServerConnection> &c, const IncomingCall &call,
                 Clock::rep started = 0);
    void Hold(CallThread &self);
    void Release(CallThread &self);
};

} // namespace dmi::rpc

// A call thread: waits on its own connections and on queued calls, reads requests and
// runs each one to the end, reply included.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/server_impl.h"

namespace dmi::rpc {

void Server::Impl::Hold(CallThread &self) { self.busy = true; }

void Server::Impl::Release(CallThread &self) {
    self.busy = false;
    if (draining) {
        std::lock_guard g(queueMutex);
        quiet.notify_all();
    }
}

void Server::Impl::Work(CallThread &self) {
    std::vector<std::uint8_t> buffer(65536);
    ServerAssociation::Output out; // kept, with its room, from one event to the next
    for (;;) {
        try {
            if (!Step(self, buffer, out)) return;
        } catch (const std::bad_alloc &) {
            Release(self); // out of memory between calls: nothing to refuse, the thread goes on
        }
    }
}

bool Server::Impl::Step(CallThread &self, std::vector<std::uint8_t> &buffer, ServerAssociation::Output &out) {
    // A turn of the queue, then a look at the thread's own connections, so that neither
    // waits while the other has work.
    const bool ranQueued = RunQueued(self);
    if (self.readyNext == self.readyCount) {
        int n = epoll_wait(self.events.fd(), self.ready.data(), kEventBatch, ranQueued ? 0 : -1);
        if (n <= 0) return true;
        self.readyCount = n;
        self.readyNext = 0;
    }
    int fd = self.ready[std::size_t(self.readyNext++)].data.fd;
    if (fd == stopCalls.fd()) return false;
    if (fd == self.wake.fd()) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
        return true;
    }
    Hold(self);
    if (auto c = Find(self, fd)) {
        // Draining leaves the connection out of the set; it is closed at the end.
        if (draining || !Own(c))
            Park(c);
        else if (c->hasOutput())
            FlushOrClose(c);
        else
            ServeOrClose(self, c, buffer, out);
    }
    Release(self);
    return true;
}

void Server::Impl::ServeOrClose(CallThread &self, const std::shared_ptr<ServerConnection> &c,
                                std::vector<std::uint8_t> &buffer, ServerAssociation::Output &out) {
    try {
        Serve(self, c, buffer, out);
    } catch (const std::bad_alloc &) {
        // Out of memory outside any stub (which gets a fault of its own): this connection's
        // calls are refused by closing it, and the server goes on.
        self.callStarted = 0;
        Close(c, true);
        c->ownership = ServerConnection::Ownership::Free; // out of every set: nobody puts it back
    }
}

void Server::Impl::Serve(CallThread &self, const std::shared_ptr<ServerConnection> &c,
                         std::vector<std::uint8_t> &buffer, ServerAssociation::Output &out) {
    bool closed;
    auto verdict = Read(c, buffer, out, closed);
    for (int turns = 1;; ++turns) {
        // The calls borrow the connection's receive buffer, which stays as it is until the next Read.
        // The first starts when the read ended (its clock reading serves).
        Clock::rep started = c->lastActivity().time_since_epoch().count();
        const bool sentAhead = out.calls.size() > 1;
        if (sentAhead) {
            // Calls sent ahead take their turns in the queue with every other connection's, and
            // wait there while the peer leaves a reply unread.
            HoldBack(c, out.calls, 1);
            out.calls.resize(1);
        }
        if (!out.calls.empty()) Execute(self, c, out.calls[0], started);
        if (verdict == ServerAssociation::Verdict::Close) {
            out.calls.clear();
            Close(c, !closed);
            return;
        }
        if (sentAhead && !c->hasOutput()) {
            out.calls.clear();
            QueueWaiting(c); // owned by the queue until a call thread has run them
            return;
        }
        // A caller that calls again soon finds this thread in a receive on its connection.
        if (out.calls.empty() || !MayDwell(self, c, turns)) break;
        bool idle;
        verdict = Read(c, buffer, out, closed, true, &idle);
        if (idle) break;
    }
    out.calls.clear(); // their requests' memory goes back now, not at this thread's next event
    Disown(c);
}

bool Server::Impl::MayDwell(CallThread &self, const std::shared_ptr<ServerConnection> &c, int turns) const {
    // Nothing else for the thread to watch (or only connections gone quiet, for a few turns),
    // nobody waiting for a thread, and the loop thread not after the connection (it parks one
    // it finds owned).
    if (draining || queued != 0 || c->hasOutput() || c->ownership.load() != ServerConnection::Ownership::Owned)
        return false;
    return self.held.load(std::memory_order_relaxed) == 1 || (turns < kDwellTurnsBesideOthers && OthersQuiet(self, *c));
}

bool Server::Impl::OthersQuiet(CallThread &self, const ServerConnection &c) const {
    const Clock::time_point since = Clock::now() - kQuietBesideDwell;
    std::lock_guard g(self.mutex);
    return std::none_of(self.connections.begin(), self.connections.end(), [&](const auto &entry) {
        return entry.second.get() != &c && entry.second->lastActivity() > since;
    });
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
        self.busy = true;
    }
    // One call a turn; the rest wait while the peer leaves a reply unread (FlushOrClose
    // queues them again), else they go to the back of the queue.
    IncomingCall call;
    if (!c->hasOutput() && c->NextCall(call)) {
        if (call.queued) Unqueue(*c, 1);
        Execute(self, c, call);
    }
    if (!c->hasOutput() && c->hasCallsWaiting())
        QueueWaiting(c);
    else
        Disown(c);
    Release(self);
    return true;
}

namespace {

// Runs the stub; 0, or the fault code its failure sends.
std::uint32_t RunStub(const IncomingCall &call, ServerCall &sc) noexcept {
    try {
        if (!call.stub) RpcRaiseException(RPC_S_PROCNUM_OUT_OF_RANGE);
        call.stub(sc);
        return 0;
    } catch (const RpcException &e) {
        return e.status() ? FaultFromStatus(e.status()) : nca::kUnspecified;
    } catch (const std::bad_alloc &) {
        return FaultFromStatus(ERROR_OUTOFMEMORY);
    } catch (...) {
        return nca::kUnspecified;
    }
}

// The reply in fragments, each header sent with the part of the reply it heads, where the
// stub wrote it: no copy, no buffer. A few fragments per system call.
void SendReply(ServerConnection &c, const IncomingCall &call, std::span<const std::uint8_t> reply) {
    constexpr std::size_t kBatch = 32;
    std::array<ResponseHeader, kBatch> headers;
    std::array<iovec, 2 * kBatch> parts;
    Fragments fragments(reply, call.replyFragment, kResponseHeaderSize);
    std::size_t sent = 0;
    FragmentPart part;
    while (!fragments.done()) {
        std::size_t n = 0;
        for (; n < kBatch && fragments.Next(part); ++n) {
            headers[n] = EncodeResponseHeader(call.callId, part.flags, std::uint32_t(reply.size()), call.contextId,
                                              part.stub.size());
            parts[2 * n] = {headers[n].data(), headers[n].size()};
            parts[2 * n + 1] = {const_cast<std::uint8_t *>(part.stub.data()), part.stub.size()};
        }
        sent += n;
        if (!c.SendParts({parts.data(), 2 * n})) break;
    }
    Count(Counter::PdusSent, sent);
}

// At call level and above every fragment of the reply carries its signature, or at privacy
// goes sealed, in a buffer of its own; when protection fails a fault goes instead.
void SendProtectedReply(ServerConnection &c, ConnectionSecurity &security, const IncomingCall &call,
                        std::span<const std::uint8_t> reply) {
    Octets out;
    if (AppendProtectedResponse(out, security, call.callId, call.contextId, call.replyFragment, reply)) {
        Count(Counter::SecurityRejections);
        Count(Counter::FaultsSent);
        Count(Counter::PdusSent);
        c.Send(EncodeFault(call.callId, call.contextId, nca::kSecPkgError, false));
        return;
    }
    c.Send(out);
    Count(Counter::PdusSent, Fragments(reply, call.replyFragment, kResponseHeaderSize + security.FragmentOverhead(),
                                       kAuthPadAlignment)
                                 .count());
}

} // namespace

void Server::Impl::Execute(CallThread &self, const std::shared_ptr<ServerConnection> &c, const IncomingCall &call,
                           Clock::rep started) {
    self.callStarted = started ? started : Clock::now().time_since_epoch().count();
    ServerCall sc(call.opnum, call.octets(), call.dataRep, call.object, c->peer(), c->peerPid(), settings.maxMessage,
                  c->peerUid(), c->peerGid());
    if (call.principal) sc.SetAuthentication(call.authnLevel, *call.principal);
    sc.LendReplyBuffer(std::move(self.reply));
    std::uint32_t fault = RunStub(call, sc);
    // Not stuck any more: once the caller has the reply it may call again, and the loop
    // thread must leave that call to this thread.
    self.callStarted = 0;
    if (fault) {
        FaultPdu f = EncodeFault(call.callId, call.contextId, fault, false);
        Count(Counter::FaultsSent);
        Count(Counter::PdusSent);
        c->Send(f);
    } else if (ConnectionSecurity *security = c->association().security(); security && security->protects()) {
        SendProtectedReply(*c, *security, call, sc.reply());
    } else {
        SendReply(*c, call, sc.reply());
    }
    self.reply = sc.TakeReplyBuffer();
    ServerCall::ShareIfLarge(self.reply);
}

} // namespace dmi::rpc

// A call thread: waits on its own connections and on queued calls, reads requests and
// runs each one to the end, reply included.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
        Hold(self);
        if (auto c = Find(self, fd)) {
            // Draining leaves the connection out of the set; it is closed at the end.
            if (draining || !Own(c))
                Park(c);
            else
                Serve(c, buffer);
        }
        Release(self);
    }
}

void Server::Impl::Serve(const std::shared_ptr<ServerConnection> &c, std::vector<std::uint8_t> &buffer) {
    std::vector<IncomingCall> received;
    bool closed;
    auto verdict = Read(c, buffer, received, closed);
    for (const IncomingCall &call : received) Execute(*threads[c->home], c, call);
    if (verdict == ServerAssociation::Verdict::Close)
        Close(c, !closed);
    else
        Disown(c);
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
    IncomingCall call;
    while (c->NextCall(call)) {
        {
            std::lock_guard g(queueMutex);
            --queuedCalls;
        }
        Execute(self, c, call);
    }
    Disown(c);
    Release(self);
    return true;
}

void Server::Impl::Execute(CallThread &self, const std::shared_ptr<ServerConnection> &c, const IncomingCall &call) {
    self.callStarted = Clock::now().time_since_epoch().count();
    Octets reply = RunCall(c, call);
    // Not stuck any more: once the caller has the reply it may call again, and the loop
    // thread must leave that call to this thread.
    self.callStarted = 0;
    c->Send(reply);
}

Octets Server::Impl::RunCall(const std::shared_ptr<ServerConnection> &c, const IncomingCall &call) {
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
    return out;
}

} // namespace dmi::rpc

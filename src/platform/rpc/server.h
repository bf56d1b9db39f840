// An RPC server: endpoints on both protocol sequences, the interfaces it dispatches to, a
// bounded set of call threads that each wait on their own connections and run the calls
// they read, and one loop thread that accepts and steps in for a thread stuck in a long
// call. The platform functions use the process's one server; tests and daemons may make
// their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/binding.h"
#include "platform/rpc/interface_registry.h"
#include "platform/rpc/security.h"
#include "platform/dce/status.h"

namespace dmi::rpc {

// How a server's connections authenticate: the mechanism that accepts authenticated binds
// (none: such binds are refused, as an unrecognised authentication type), and the level
// below which requests get an access-denied fault.
struct ServerSecurity {
    std::shared_ptr<SecurityMechanism> mechanism;
    AuthnLevel requiredLevel = AuthnLevel::None;
    bool fromSettings = false; // made from the settings, not chosen by the program
    // Callers on the local socket are known by their user: the level is not asked of them.
    bool localCallersExempt = false;
};

// The call threads of a server whose program names no number: the 64 a server starts, on
// any machine. A thread is also its connections' home: up to 64 callers each wait in a
// receive of their own, where a connection beyond the threads shares one and pays an event
// wait for each call; a thread that waits costs no CPU, and the calls that run at once share
// the CPUs as calls that wait on the store or a peer already do.
unsigned DefaultCallThreads();

class Server {
public:
    Server();
    ~Server(); // stops listening, waits for the calls, closes the endpoints
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // TCP on the interfaces of the tcpListen setting and a unix socket in the local
    // directory, ports and names chosen by the runtime. Fails only if neither can be made.
    RpcStatus UseAllProtseqs();
    // One endpoint: a TCP port ("135"; "" or "0" to let the system choose) or a socket name.
    // RPC_S_DUPLICATE_ENDPOINT when it is taken.
    RpcStatus UseProtseqEndpoint(Protseq protseq, const std::string &endpoint);
    // One binding per endpoint and network address, in the order they were made.
    std::vector<BindingAddress> Bindings() const;

    InterfaceRegistry &interfaces() noexcept;

    // Starts the event loop and returns. RPC_S_ALREADY_LISTENING, RPC_S_NO_PROTSEQS_REGISTERED,
    // RPC_S_MAX_CALLS_TOO_SMALL when maxCalls is 0.
    RpcStatus Listen(unsigned minThreads, unsigned maxCalls);
    bool listening() const;
    // Stops accepting and reading; calls already received complete. RPC_S_NOT_LISTENING.
    RpcStatus StopListening();
    // Returns once listening has ended and every call has completed; RPC_S_NOT_LISTENING
    // when the server is not listening and was not stopped.
    RpcStatus WaitForStop();
    // Runs `chore` on the loop thread about once a second while the server listens; a later
    // one replaces it. Accepts wait while it runs, so it must be short and bounded.
    void SetChore(std::function<void()> chore);
    // Takes effect at the next Listen.
    void SetSecurity(ServerSecurity security);
    ServerSecurity security() const;
    // Called on the loop thread, once when trouble the server copes with on its own begins
    // (it cannot accept: out of descriptors or memory) and once when it is over, with a line
    // for the daemon's log. The runtime writes no log of its own.
    void SetReport(std::function<void(const std::string &line)> report);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's one server. RpcServerListen gives it the authentication of the current
// settings (ServerSecurityFor, process_security.h) each time it starts it listening, unless
// the program gave it its own with SetSecurity.
Server &ProcessServer();

} // namespace dmi::rpc

// The two protocol sequences: TCP over IPv4 and IPv6, and unix stream sockets in the
// runtime's local directory (the endpoint is the socket's name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/socket.h"

namespace dmi::rpc {

enum class Protseq { Tcp, Local };

inline constexpr std::string_view kTcpProtseqName = "ncacn_ip_tcp";
inline constexpr std::string_view kLocalProtseqName = "ncalrpc";

std::optional<Protseq> ProtseqFromName(std::string_view name);
std::string_view ProtseqName(Protseq p);
// RPC_S_INVALID_ENDPOINT_FORMAT unless the endpoint (possibly empty) suits the protseq.
RpcStatus CheckEndpoint(Protseq p, std::string_view endpoint);

// Connects with TCP_NODELAY set; 1722 when nobody listens or the host cannot be reached in time.
RpcStatus Connect(Protseq p, const std::string &host, const std::string &endpoint, Deadline deadline,
                  Socket &out);

struct Listener {
    Protseq protseq = Protseq::Tcp;
    std::string endpoint; // the port number or the socket name
    std::string address;  // the address it is bound to: "::" and "0.0.0.0" stand for all
    Socket socket;
    // A closed TCP listener's port, bound and not listening: callers are refused, and nobody
    // else takes the port (as a caller's own connection could) before it listens again.
    Socket held;
    std::string path;     // the unix socket's file, removed with the listener
    Listener() = default;
    Listener(Listener &&) = default;
    Listener &operator=(Listener &&) = default;
    ~Listener();
};

// `where`: "*" (every interface, one dual-stack socket where the host has IPv6), "loopback"
// (127.0.0.1 and ::1 on one port) or one numeric address. An empty or "0" port lets the
// system choose. Appends one listener per socket.
RpcStatus ListenTcp(const std::string &where, const std::string &port, std::vector<Listener> &out);
// An empty name lets the runtime choose one.
RpcStatus ListenLocal(const std::string &directory, const std::string &name, std::vector<Listener> &out);

// Closes a listener's socket but keeps what it was, so that Reopen can make it again on
// the same address and endpoint.
void CloseListener(Listener &l) noexcept;
RpcStatus ReopenListener(Listener &l);

// The peer's address as text; an IPv4 peer on a dual-stack socket is given as IPv4.
std::string PeerAddressText(int fd);

} // namespace dmi::rpc

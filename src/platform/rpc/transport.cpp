#include "platform/rpc/transport.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/rpc/settings.h"

namespace dmi::rpc {

RpcStatus ConnectTcp(const std::string &host, const std::string &port, Deadline deadline, Socket &out);
RpcStatus ConnectLocal(const std::string &directory, const std::string &name, Deadline deadline, Socket &out);

std::optional<Protseq> ProtseqFromName(std::string_view name) {
    if (name == kTcpProtseqName) return Protseq::Tcp;
    if (name == kLocalProtseqName) return Protseq::Local;
    return std::nullopt;
}

std::string_view ProtseqName(Protseq p) { return p == Protseq::Tcp ? kTcpProtseqName : kLocalProtseqName; }

RpcStatus CheckEndpoint(Protseq p, std::string_view e) {
    if (e.empty()) return RPC_S_OK;
    if (p == Protseq::Tcp) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), v);
        return ec == std::errc() && end == e.data() + e.size() && v <= 65535 && e.size() <= 5
                   ? RPC_S_OK
                   : RPC_S_INVALID_ENDPOINT_FORMAT;
    }
    bool ok = e.size() <= 80 && e != "." && e != ".." &&
              std::none_of(e.begin(), e.end(), [](char c) { return c == '/' || c == '\0'; });
    return ok ? RPC_S_OK : RPC_S_INVALID_ENDPOINT_FORMAT;
}

RpcStatus Connect(Protseq p, const std::string &host, const std::string &endpoint, Deadline deadline,
                  Socket &out) {
    if (p == Protseq::Tcp) return ConnectTcp(host, endpoint, deadline, out);
    return ConnectLocal(CurrentSettings().localDirectory, endpoint, deadline, out);
}

RpcStatus ReopenTcp(Listener &l);
RpcStatus ReopenLocal(Listener &l);
void HoldTcpPort(Listener &l) noexcept;

void CloseListener(Listener &l) noexcept {
    if (!l.path.empty() && l.socket) ::unlink(l.path.c_str());
    const bool heldOpen = l.protseq == Protseq::Tcp && l.socket;
    l.socket.reset();
    if (heldOpen) HoldTcpPort(l);
}

RpcStatus ReopenListener(Listener &l) {
    if (l.socket) return RPC_S_OK;
    return l.protseq == Protseq::Tcp ? ReopenTcp(l) : ReopenLocal(l);
}

Listener::~Listener() {
    if (!path.empty() && socket) ::unlink(path.c_str());
}

} // namespace dmi::rpc

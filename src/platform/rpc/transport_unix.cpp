#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/rpc/settings.h"
#include "platform/dce/status.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {
namespace {

bool MakeAddress(const std::string &directory, const std::string &name, sockaddr_un &a) {
    std::string path = directory + "/" + name;
    if (path.size() >= sizeof a.sun_path) return false;
    a = {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string ChooseName() {
    static std::atomic<unsigned> next{0};
    return "dmi-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// True when a process answers on the socket file, so it must not be replaced.
bool InUse(const sockaddr_un &a) {
    Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe && ::connect(probe.fd(), reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
}

// A folder that users other than its owner may write: any of them could have made the socket.
bool Shared(const std::string &directory) {
    struct stat st{};
    return ::stat(directory.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool Trusted(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

} // namespace

RpcStatus ConnectLocal(const std::string &directory, const std::string &name, Deadline, Socket &out) {
    sockaddr_un a;
    if (!MakeAddress(directory, name, a)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    // Non-blocking, so that a listener whose backlog is full refuses at once (EAGAIN)
    // instead of holding the caller.
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return RPC_S_OUT_OF_RESOURCES;
    if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return RPC_S_SERVER_UNAVAILABLE;
    if (!ThreadSettings().localServersOfAnyUser && Shared(directory) && !Trusted(s.fd())) return ERROR_ACCESS_DENIED;
    out = std::move(s);
    return RPC_S_OK;
}

RpcStatus ReopenLocal(Listener &l) {
    std::string directory = l.path.substr(0, l.path.size() - l.endpoint.size() - 1);
    std::vector<Listener> made;
    RpcStatus s = ListenLocal(directory, l.endpoint, made);
    if (s == RPC_S_OK) l = std::move(made.front());
    return s;
}

RpcStatus ListenLocal(const std::string &directory, const std::string &requested, std::vector<Listener> &out) {
    if (CheckEndpoint(Protseq::Local, requested) != RPC_S_OK) return RPC_S_INVALID_ENDPOINT_FORMAT;
    ::mkdir(directory.c_str(), 0700);
    std::string name = requested.empty() ? ChooseName() : requested;
    sockaddr_un a;
    if (!MakeAddress(directory, name, a)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return RPC_S_CANT_CREATE_ENDPOINT;
    if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (errno != EADDRINUSE) return RPC_S_CANT_CREATE_ENDPOINT;
        if (InUse(a)) return RPC_S_DUPLICATE_ENDPOINT;
        ::unlink(a.sun_path); // left behind by a process that is gone
        if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (::listen(s.fd(), SOMAXCONN) != 0) {
        ::unlink(a.sun_path);
        return RPC_S_CANT_CREATE_ENDPOINT;
    }
    Listener l;
    l.protseq = Protseq::Local;
    l.endpoint = name;
    l.socket = std::move(s);
    l.path = a.sun_path;
    out.push_back(std::move(l));
    return RPC_S_OK;
}

} // namespace dmi::rpc

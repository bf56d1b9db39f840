// What the runtime's integration tests share: a private settings scope, a server of the
// echo interface, and raw sockets for peers that misbehave on purpose.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../../support/loopback_port.h"
#include "echo_interface.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc::test {

// Loopback only, a local directory of the test's own; restores the settings at the end.
class SettingsScope {
public:
    SettingsScope() : saved_(CurrentSettings()) {
        char pattern[] = "/tmp/dmi-rpc-test-XXXXXX";
        directory_ = mkdtemp(pattern);
        Settings s = saved_;
        s.tcpListen = "loopback";
        s.localDirectory = directory_;
        s.callTimeout = Millis(20000);
        SetSettings(s);
    }
    ~SettingsScope() {
        SetSettings(saved_);
        std::error_code ec;
        std::filesystem::remove_all(directory_, ec);
    }
    template <typename F>
    void Change(F &&f) {
        Settings s = CurrentSettings();
        f(s);
        SetSettings(s);
    }
    const std::string &directory() const { return directory_; }

private:
    Settings saved_;
    std::string directory_;
};

inline std::unique_ptr<Server> StartEchoServer(Protseq p, unsigned maxCalls = 16, const std::string &endpoint = "") {
    auto server = std::make_unique<Server>();
    if (server->UseProtseqEndpoint(p, endpoint) != RPC_S_OK ||
        server->interfaces().Register(&kEchoInterface) != RPC_S_OK || server->Listen(1, maxCalls) != RPC_S_OK)
        return nullptr;
    return server;
}

inline BindingRef BindingTo(const Server &server, Protseq p) {
    for (BindingAddress b : server.Bindings())
        if (b.protseq == p && (p == Protseq::Local || b.host == "127.0.0.1")) return std::make_shared<Binding>(b);
    return nullptr;
}

inline RpcStatus Call(const BindingRef &b, std::uint16_t opnum, const Octets &in, Octets *out = nullptr,
                      const SyntaxId &iface = kEchoInterface.id) {
    ClientCall call(b, iface, opnum);
    auto buf = call.GetBuffer(in.size());
    std::copy(in.begin(), in.end(), buf.begin());
    RpcStatus s = call.Invoke();
    if (out) out->assign(call.reply().begin(), call.reply().end());
    return s;
}

inline Octets U32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

inline Socket ConnectRawTcp(const std::string &port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Socket();
    timeval tv{10, 0}; // a test that waits on a broken server fails instead of hanging
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Reads until the peer closes; false if it sends more than `limit` octets or times out.
inline bool ReadUntilClosed(int fd, Octets &got, std::size_t limit = 1 << 20) {
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        got.insert(got.end(), buf, buf + n);
        if (got.size() > limit) return false;
    }
}

// A TCP peer that runs `script` on each accepted connection, one at a time, on a thread.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listener_ = Socket(dmi::test::LoopbackPort(port_, 8));
        thread_ = std::thread([this] {
            for (;;) {
                Socket c(::accept(listener_.fd(), nullptr, nullptr));
                if (!c || stop_) return;
                script_(c.fd());
            }
        });
    }
    ~ScriptedPeer() {
        stop_ = true;
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    const std::string &port() const { return port_; }
    BindingRef binding() const { return std::make_shared<Binding>(BindingAddress{Protseq::Tcp, "", "127.0.0.1", port_, ""}); }

private:
    Script script_;
    Socket listener_;
    std::string port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads one whole PDU (header first) from a blocking socket; empty on failure.
inline Octets ReadPdu(int fd) {
    Octets pdu(16);
    if (::recv(fd, pdu.data(), 16, MSG_WAITALL) != 16) return {};
    std::size_t len = pdu[8] | pdu[9] << 8;
    if (len < 16) return {};
    pdu.resize(len);
    if (len > 16 && ::recv(fd, pdu.data() + 16, len - 16, MSG_WAITALL) != ssize_t(len - 16)) return {};
    return pdu;
}

inline void SendOctets(int fd, const Octets &o) { ::send(fd, o.data(), o.size(), MSG_NOSIGNAL); }

// Waits (bounded) until `done` holds; for events another thread makes happen.
template <typename F>
bool Eventually(F &&done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace dmi::rpc::test

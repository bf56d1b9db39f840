// Sockets with ownership, deadlines and bounded waits. No read or write outlasts its call:
// a wait is either a poll that ends at the deadline or a blocking call under a socket
// timeout that ends before it (TimedIo on the client; a server call thread's short wait
// on its one connection, every other server read and write non-blocking).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/uio.h>

#include "platform/rpc/clock.h"
#include "platform/dce/status.h"

namespace dmi::rpc {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket &&o) noexcept : fd_(o.release()) {}
    Socket &operator=(Socket &&o) noexcept;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }

    int fd() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

enum class IoResult { Ok, Closed, TimedOut, Failed };

// Writes everything or fails; a peer that stops reading ends it at the deadline. Never
// blocks in a send, whether or not the socket is blocking: waits are polls.
IoResult WriteAll(int fd, std::span<const std::uint8_t> data, Deadline deadline);
// The same for octets in several places, sent as one stream in order, so that a header
// and the body it heads need no copy into one buffer; `parts` is used up. The deadline is
// only computed if the peer makes the write wait: `timeout` from then.
IoResult WriteAllParts(int fd, std::span<iovec> parts, std::chrono::milliseconds timeout);
// Sends what the socket takes now without waiting, whether or not it is blocking; `parts`
// is left holding what it did not take, `sent` what it did. Closed or Failed on an error.
IoResult WriteAvailable(int fd, std::span<iovec> &parts, std::size_t &sent);
// Reads and writes on a blocking socket whose kernel timeouts stand in for polls, so that
// each wait is one system call; the timeouts are cut short when the deadline is near.
class TimedIo {
public:
    static constexpr int kSliceMs = 1000;
    // Makes `fd` blocking, both timeouts a slice long.
    explicit TimedIo(int fd);
    IoResult Write(std::span<const std::uint8_t> data, Deadline deadline);
    // Several parts sent as one stream in order; `parts` is used up.
    IoResult WriteParts(std::span<iovec> parts, Deadline deadline);
    IoResult Read(std::span<std::uint8_t> buf, std::size_t &got, Deadline deadline);

private:
    bool Fit(int option, int &current, Deadline deadline);
    int fd_;
    int recvMs_ = kSliceMs;
    int sendMs_ = kSliceMs;
};

// True when an idle connection has neither data nor a hang-up waiting: safe to send on.
bool LooksIdleAndOpen(int fd);

} // namespace dmi::rpc

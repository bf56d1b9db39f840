/*
 * Identifies a process by pid and start time, and tells later whether it has exited. ofSocketPeer
 * gets the pid from the kernel and goes through ofPid, which reads /proc and opens a pidfd if it
 * can. Each watch is the sole owner of its pidfd, and a value of -1 makes exited() compare start
 * times instead.
 */
#include "platform/epm/process_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace dmi::rpc::epm {

namespace {

// Up to `size` - 1 octets of a file under /proc/<pid>, NUL-terminated; false when it is gone.
bool readProcFile(pid_t pid, const char *name, char *buf, std::size_t size) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, buf, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    return true;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A failed call gives -1 as well, which leaves the watch in the fallback mode.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    char buf[1024];
    if (!readProcFile(pid, "stat", buf, sizeof buf)) return std::nullopt;
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const char *p = std::strrchr(buf, ')');
    if (!p) return std::nullopt;
    char state = 0;
    // Suppressed fields do not count towards sscanf's result, so success is exactly 2.
    unsigned long long start = 0;
    // state is field 3, starttime field 22: skip fields 4 to 21.
    if (std::sscanf(p + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                    &start) != 2)
        return std::nullopt;
    if (state == 'Z' || state == 'X') return std::nullopt;
    return start;
}

std::optional<uid_t> processUid(pid_t pid) {
    char buf[4096];
    if (!readProcFile(pid, "status", buf, sizeof buf)) return std::nullopt;
    // The leading newline ties the match to the start of a line; the 5 below skips those five
    // characters.
    const char *line = std::strstr(buf, "\nUid:");
    unsigned long uid = 0;
    if (!line || std::sscanf(line + 5, "%lu", &uid) != 1) return std::nullopt;
    return static_cast<uid_t>(uid);
}

std::optional<ProcessWatch> ProcessWatch::ofPid(pid_t pid, Mode mode) {
    if (pid <= 0) return std::nullopt;
    std::optional<std::uint64_t> start = processStartTime(pid);
    if (!start) return std::nullopt;
    // Opened between two reads of the start time. If both agree, the pidfd belongs to the process
    // first seen and not to a later one with its pid.
    int pidfd = mode == Mode::Pidfd ? openPidfd(pid) : -1;
    std::optional<uid_t> uid = processUid(pid);
    // The pid may have been reused between the reads; then it is not our process.
    if (!uid || processStartTime(pid) != start) {
        if (pidfd >= 0) ::close(pidfd);
        return std::nullopt;
    }
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return ProcessWatch(pid, *uid, *start, pidfd);
}

std::optional<ProcessWatch> ProcessWatch::ofSocketPeer(int fd) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) return std::nullopt;
    return ofPid(cred.pid);
}

ProcessWatch::ProcessWatch(ProcessWatch &&other) noexcept
    : pid_(other.pid_), uid_(other.uid_), startTime_(other.startTime_), pidfd_(other.pidfd_) {
    // Leaves the source without a descriptor, so that its destructor does not close the one moved
    // here.
    other.pidfd_ = -1;
}

ProcessWatch &ProcessWatch::operator=(ProcessWatch &&other) noexcept {
    if (this != &other) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pid_ = other.pid_;
        uid_ = other.uid_;
        startTime_ = other.startTime_;
        pidfd_ = other.pidfd_;
        other.pidfd_ = -1;
    }
    return *this;
}

ProcessWatch::~ProcessWatch() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessWatch::exited() const {
    if (pidfd_ >= 0) {
        struct pollfd p {pidfd_, POLLIN, 0};
        // A zero timeout makes this a check without waiting; a poll error counts as not exited.
        return ::poll(&p, 1, 0) > 0;
    }
    // An empty result for a gone or zombie process differs from any stored time, so it also means
    // exited.
    return processStartTime(pid_) != startTime_;
}

} // namespace dmi::rpc::epm

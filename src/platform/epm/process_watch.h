// Learning that a process has exited, without keeping anything of it alive. A pidfd where the
// kernel has them (it becomes readable when the process exits, and cannot be confused with a
// later process that reuses the pid); otherwise the pid and its start time from /proc, read
// again on every check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace dmi::rpc::epm {

class ProcessWatch {
public:
    enum class Mode { Pidfd, ProcStat };

    // Nothing when the process does not exist (any more). Pidfd falls back to ProcStat on
    // kernels without pidfds.
    static std::optional<ProcessWatch> ofPid(pid_t pid, Mode mode = Mode::Pidfd);
    // The process at the other end of a connected unix socket, as the kernel saw it connect.
    static std::optional<ProcessWatch> ofSocketPeer(int fd);

    ProcessWatch(ProcessWatch &&other) noexcept;
    ProcessWatch &operator=(ProcessWatch &&other) noexcept;
    ProcessWatch(const ProcessWatch &) = delete;
    ProcessWatch &operator=(const ProcessWatch &) = delete;
    ~ProcessWatch();

    bool exited() const;
    // A descriptor that polls readable once the process has exited; -1 in the fallback mode,
    // where only exited() tells.
    int pollFd() const noexcept { return pidfd_; }
    pid_t pid() const noexcept { return pid_; }
    // The user the process runs as: its real uid when it was found. A set-user-id root
    // program keeps the uid of whoever started it, so a process that connected and then
    // executed one does not pass for root.
    uid_t uid() const noexcept { return uid_; }
    // With the pid, this names the process uniquely for as long as the system runs.
    std::uint64_t startTime() const noexcept { return startTime_; }

private:
    ProcessWatch(pid_t pid, uid_t uid, std::uint64_t startTime, int pidfd) noexcept
        : pid_(pid), uid_(uid), startTime_(startTime), pidfd_(pidfd) {}

    pid_t pid_ = 0;
    uid_t uid_ = 0;
    std::uint64_t startTime_ = 0;
    int pidfd_ = -1;
};

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat);
// nothing when the process is gone or already a zombie.
std::optional<std::uint64_t> processStartTime(pid_t pid);
// The real uid of a process (the first of the Uid line of /proc/<pid>/status).
std::optional<uid_t> processUid(pid_t pid);

} // namespace dmi::rpc::epm

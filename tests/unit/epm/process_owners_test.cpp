#include "platform/epm/process_owners.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dmi::rpc::epm {
namespace {

// A child process that waits until it is killed.
class Child {
public:
    Child() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Killed and exited, but left unreaped: a zombie, as a crashed server's parent may leave it.
    void killAndLeaveZombie() {
        ::kill(pid_, SIGKILL);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
    }

private:
    pid_t pid_ = -1;
};

InsertRequest oneEntry(std::uint16_t port) {
    Tower t;
    t.interface = {*ParseUuid("12345678-1234-abcd-ef00-0123456789ab"), 1, 0};
    t.transferSyntax = kNdr20Syntax;
    t.protseq = Protseq::TcpIp;
    t.port = port;
    return {{EntryRecord{Uuid{}, encodeTower(t), ""}}, false};
}

class ProcessOwnersTest : public ::testing::TestWithParam<ProcessWatch::Mode> {};

TEST_P(ProcessOwnersTest, EntriesGoWithTheProcessThatMadeThem) {
    Child registrar, bystander;
    ASSERT_GT(registrar.pid(), 0);
    ASSERT_GT(bystander.pid(), 0);
    EndpointMap map;
    ProcessOwners owners;
    StatusReply reply;

    OwnerId a = owners.ownerOf(*ProcessWatch::ofPid(registrar.pid(), GetParam()));
    EXPECT_EQ(owners.ownerOf(*ProcessWatch::ofPid(registrar.pid(), GetParam())), a) << "one process, one owner";
    OwnerId b = owners.ownerOf(*ProcessWatch::ofPid(bystander.pid(), GetParam()));
    EXPECT_NE(a, b);
    map.insert(oneEntry(1), a, reply);
    map.insert(oneEntry(2), a, reply);
    map.insert(oneEntry(3), b, reply);
    EXPECT_EQ(owners.reap(map), 0u);
    EXPECT_EQ(owners.pollFds().size(), GetParam() == ProcessWatch::Mode::Pidfd ? 2u : 0u);

    registrar.killAndLeaveZombie();
    EXPECT_EQ(owners.reap(map), 2u);
    ASSERT_EQ(map.entries().size(), 1u);
    EXPECT_EQ(map.entries().begin()->second.owner, b);
    EXPECT_EQ(owners.size(), 1u);
    EXPECT_FALSE(ProcessWatch::ofPid(registrar.pid(), GetParam())) << "a zombie cannot register";
}

INSTANTIATE_TEST_SUITE_P(Modes, ProcessOwnersTest,
                         ::testing::Values(ProcessWatch::Mode::Pidfd, ProcessWatch::Mode::ProcStat));

TEST(ProcessWatch, PeerOfAUnixSocketIsTheConnectingProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::optional<ProcessWatch> peer = ProcessWatch::ofSocketPeer(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid(), ::getpid());
    EXPECT_FALSE(peer->exited());
    EXPECT_FALSE(ProcessWatch::ofSocketPeer(-1));
}

} // namespace
} // namespace dmi::rpc::epm

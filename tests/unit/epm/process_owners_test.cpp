#include "platform/epm/process_owners.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dmi::rpc::epm {
namespace {

// A child process that waits until it is killed, with another real uid when one is given.
class Child {
public:
    explicit Child(std::optional<uid_t> realUid = std::nullopt) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (realUid && ::setresuid(*realUid, -1, -1) != 0) ::_exit(1);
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
    map.insert(oneEntry(1), {a, kRootUid}, reply);
    map.insert(oneEntry(2), {a, kRootUid}, reply);
    map.insert(oneEntry(3), {b, kRootUid}, reply);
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

TEST(ProcessWatch, TheUserIsTheRealUid) {
    EXPECT_EQ(ProcessWatch::ofPid(::getpid())->uid(), ::getuid());
    if (::geteuid() != 0) GTEST_SKIP() << "a child with another real uid needs root";
    // As a set-user-id root program started by nobody runs: it is nobody's.
    Child setuidLike(65534);
    auto uidOf = [&] {
        std::optional<ProcessWatch> watch = ProcessWatch::ofPid(setuidLike.pid());
        return watch ? watch->uid() : ::getuid();
    };
    for (int i = 0; i < 200 && uidOf() != 65534; ++i) ::usleep(5000); // until the child has switched
    EXPECT_EQ(uidOf(), 65534u);
}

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

// Local sockets in a folder every user may write: a client reaches only servers of root or
// of its own user, unless it allows any (as the provider does for its subscribers).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rpc/settings.h"
#include "platform/dce/status.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {
namespace {

constexpr uid_t kNobody = 65534;

class SharedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "NOT RUN: needs root to serve a socket as another user";
        char name[] = "/tmp/dmi-shared-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder_ = name;
        ::chmod(name, 01777);
        saved_ = CurrentSettings();
    }
    void TearDown() override {
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        if (!folder_.empty()) {
            SetSettings(saved_);
            std::filesystem::remove_all(folder_);
        }
    }

    // A child that listens on `name` as `uid` until killed.
    void Serve(const std::string &name, uid_t uid) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        server_ = ::fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            std::vector<Listener> made;
            if ((uid != 0 && ::setuid(uid) != 0) || ListenLocal(folder_, name, made) != RPC_S_OK) std::_Exit(1);
            char one = 1;
            (void)!::write(ready[1], &one, 1);
            ::pause();
            std::_Exit(0);
        }
        ::close(ready[1]);
        char one = 0;
        ASSERT_EQ(::read(ready[0], &one, 1), 1) << "the server did not start";
        ::close(ready[0]);
    }

    RpcStatus ConnectAs(bool anyUser) {
        Settings s = saved_;
        s.localDirectory = folder_;
        s.localServersOfAnyUser = anyUser;
        SetSettings(s);
        Socket socket;
        return Connect(Protseq::Local, "", "svc", Deadline::After(Millis(2000)), socket);
    }

    std::string folder_;
    Settings saved_;
    pid_t server_ = 0;
};

TEST_F(SharedFolder, ASocketOfAnotherUserIsRefusedUnlessAnyUserIsAllowed) {
    Serve("svc", kNobody);
    EXPECT_EQ(ConnectAs(false), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ConnectAs(true), RPC_S_OK);
}

TEST_F(SharedFolder, ASocketOfRootIsReached) {
    Serve("svc", 0);
    EXPECT_EQ(ConnectAs(false), RPC_S_OK);
}

} // namespace
} // namespace dmi::rpc

// Client and server in two processes: the echo server is a program of its own, configured
// from the environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

#include "test_support.h"

namespace dmi::rpc::test {
namespace {

// The echo server with its settings in the environment; stops when its stdin closes.
class EchoProcess {
public:
    // Returns once the child has printed "ready" or its output has ended. If the start fails, the
    // names stay empty, which the test asserts against before it calls.
    EchoProcess(const std::string &directory, const std::string &maxFragment) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the write end of its own stdin, or it would never see the
            // end of input and the destructor would wait forever.
            close(in[1]);
            close(out[0]);
            // Set after the fork, so only the child's environment changes.
            setenv("DMI_RPC_TCP_LISTEN", "loopback", 1);
            setenv("DMI_RPC_LOCAL_DIR", directory.c_str(), 1);
            setenv("DMI_RPC_MAX_FRAGMENT", maxFragment.c_str(), 1);
            execl(RPC_ECHO_SERVER, RPC_ECHO_SERVER, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        // With this end still open here, a child that died early would leave fgets blocked instead
        // of giving it the end of the file.
        close(out[1]);
        stdin_ = in[1];
        FILE *f = fdopen(out[0], "r");
        char line[256];
        while (f && fgets(line, sizeof line, f)) {
            std::string l(line);
            // Cuts off the prefix and the newline: "tcp 4711\n" has 9 characters, so 4 are taken
            // from position 4, "4711".
            if (l.rfind("tcp ", 0) == 0) tcp_ = l.substr(4, l.size() - 5);
            if (l.rfind("local ", 0) == 0) local_ = l.substr(6, l.size() - 7);
            if (l == "ready\n") break;
        }
        if (f) fclose(f);
    }
    ~EchoProcess() {
        // Closing comes before waiting, since the end of its input is what makes the server stop.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    std::string tcp_, local_;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

TEST(RpcProcess, CallsCrossProcessesOnBothTransportsWithSmallFragments) {
    SettingsScope settings;
    settings.Change([](Settings &s) { s.maxFragment = 96; });
    EchoProcess server(settings.directory(), "80");
    ASSERT_FALSE(server.tcp_.empty());
    ASSERT_FALSE(server.local_.empty());
    for (BindingAddress a : {BindingAddress{Protseq::Tcp, "", "127.0.0.1", server.tcp_, ""},
                             BindingAddress{Protseq::Tcp, "", "::1", server.tcp_, ""},
                             BindingAddress{Protseq::Local, "", "", server.local_, ""}}) {
        auto b = std::make_shared<Binding>(a);
        Octets in(10000), out;
        // The pattern repeats only every 256 octets, so most lost or swapped fragments would
        // change the echoed data.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::uint8_t(i * 7);
        EXPECT_EQ(Call(b, kEcho, in, &out), RPC_S_OK) << a.host << a.endpoint;
        EXPECT_EQ(out, in);
        // The interface has stubs 0 to 8, so 77 lies past its table.
        EXPECT_EQ(Call(b, 77, {}), RPC_S_PROCNUM_OUT_OF_RANGE);
    }
}

} // namespace
} // namespace dmi::rpc::test

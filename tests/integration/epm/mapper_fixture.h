// What the endpoint-mapper integration tests share: the daemon on a free port and a private
// directory, registrar processes, and a lookup through our own client over TCP.
#pragma once

#include "child_process.h"
#include "who_interface.h"

#include "platform/epm/operations.h"
#include "platform/epm/tower.h"
#include "platform/rpc/binding.h"
#include "platform/rpc/settings.h"

#include <gtest/gtest.h>

#include <memory>

namespace dmi::rpc::epm::test {

class MapperDaemon {
public:
    MapperDaemon(const std::string &directory, const std::vector<std::string> &extraArguments);
    const std::string &port() const noexcept { return port_; }
    pid_t pid() const noexcept { return process_.pid(); }
    // SIGTERM; true when it exited with status 0 in time.
    bool stop();

private:
    std::string directory_;
    ChildProcess process_;
    std::string port_;
};

struct Registrar {
    std::unique_ptr<ChildProcess> process;
    RpcStatus registered = 1;
    std::string text, tcp, local;
};

// Calls opnum 0 of the who interface through a binding made from a string binding: `pid`
// is the process that answered.
RpcStatus whoAnswers(const char *stringBinding, std::uint32_t &pid, const rpc::SyntaxId &iface = kWhoInterface.id);

class EndpointMapperTest : public ::testing::Test {
protected:
    void SetUp() override;
    void restartDaemon(const std::vector<std::string> &extraArguments = {});
    void TearDown() override;

    std::map<std::string, std::string> childEnvironment() const;
    Registrar startRegistrar(std::map<std::string, std::string> extraEnv = {});
    // Whether registrars can run as these users: we are root, they exist and setpriv is there
    // to switch to them. Tests that need
    // them skip otherwise, saying why.
    static bool canRunAs(const std::vector<std::string> &users);
    Registrar startRegistrarAs(const std::string &user);
    std::shared_ptr<rpc::Binding> tcpMapper() const;
    // Every entry of an interface, page by page, as a lookup over TCP finds them.
    std::vector<Tower> lookup(const rpc::SyntaxId &iface, std::uint32_t pageSize = 2);

    TempDir dir_;
    std::unique_ptr<MapperDaemon> daemon_;
    rpc::Settings saved_;
};

} // namespace dmi::rpc::epm::test

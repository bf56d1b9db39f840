// dmi-provider and a real dmi-epmapper: the provider's dynamic endpoint is found through the
// map, and a provider told to require the mapper does not start without one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "provider_process.h"
#include "records.h"
#include "requests.h"

namespace dmi::provider::test {
namespace {

class ProviderMapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AttachLibrary(directory.path()));
    }
    void TearDown() override {
        ::unsetenv("DMI_RPC_EPMAPPER_PORT");
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    }

    // The mapper on a free port, its local socket in the private folder; its port, or empty.
    std::string StartMapper() {
        const std::string portFile = directory.path() + "/mapper.port";
        mapper = std::make_unique<ChildProcess>(
            std::vector<std::string>{DMI_EPMAPPER_PROGRAM, "--port", "0", "--listen", "loopback", "--local-dir",
                                     directory.path(), "--port-file", portFile},
            std::map<std::string, std::string>{}, directory.path() + "/mapper.log");
        for (int i = 0; i < 750; ++i) {
            std::ifstream in(portFile);
            std::string port;
            if (in >> port) return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    TempDir directory;
    std::unique_ptr<ChildProcess> mapper;
};

TEST_F(ProviderMapperTest, AClientFindsTheProviderThroughTheMap) {
    const std::string mapperPort = StartMapper();
    ASSERT_FALSE(mapperPort.empty());
    ::setenv("DMI_RPC_EPMAPPER_PORT", mapperPort.c_str(), 1);
    ProviderProcess provider(directory.path(), {"--endpoint-mapper", "require"});
    ASSERT_TRUE(provider.running()) << provider.Log();
    EXPECT_NE(provider.Log().find("registered with the endpoint mapper"), std::string::npos);

    NodeAddress node("127.0.0.1", "ncacn_ip_tcp");
    DmiHandle handle = nullptr;
    ASSERT_EQ(DmiRemoteRegister(&handle, &node.record), 0u);
    cli::OutRecord<DmiString> language;
    EXPECT_EQ(DmiGetConfig(handle, language.slot()), 0u);
    EXPECT_EQ(DmiUnregister(handle), 0u);
    EXPECT_TRUE(provider.Stop()) << provider.Log();
}

TEST_F(ProviderMapperTest, RequiringAMapperThatIsNotThereStopsTheStart) {
    ProviderProcess provider(directory.path(), {"--endpoint-mapper", "require"});
    EXPECT_FALSE(provider.running());
    EXPECT_NE(provider.Log().find("no endpoint mapper"), std::string::npos) << provider.Log();
}

} // namespace
} // namespace dmi::provider::test

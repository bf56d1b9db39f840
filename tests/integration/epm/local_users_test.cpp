// What one local user may do to the entries of another: neither remove them, nor take their
// clients by registering the same interface, nor fill the map they need.
#include "mapper_fixture.h"

#include "platform/dce/status.h"

namespace dmi::rpc::epm::test {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before anything is started. The arguments serve twice: as the list of users to check and, turned
// into text, in the message.
#define SKIP_UNLESS_USERS(...)                                                                                         \
    if (!canRunAs({__VA_ARGS__}))                                                                                       \
    GTEST_SKIP() << "running registrars as other users needs root, setpriv and the users " #__VA_ARGS__

// A failed call is recorded without ending the test, and the result is then 0, which matches no
// registrar's pid.
std::uint32_t answering(const char *stringBinding) {
    std::uint32_t pid = 0;
    EXPECT_EQ(whoAnswers(stringBinding, pid), RPC_S_OK) << stringBinding;
    return pid;
}

TEST_F(EndpointMapperTest, AnotherUserNeitherRemovesNorShadowsARegistration) {
    SKIP_UNLESS_USERS("nobody");
    Registrar provider = startRegistrar();
    ASSERT_EQ(provider.registered, RPC_S_OK) << provider.text;
    Registrar intruder = startRegistrarAs("nobody");
    EXPECT_EQ(intruder.registered, RPC_S_OK) << "users may offer the same interface: " << intruder.text;

    ASSERT_TRUE(intruder.process->writeLine("mgmt-delete"));
    // One status for each entry of the interface: the provider's two are refused with 5,
    // ERROR_ACCESS_DENIED, and the intruder's two are removed with 0. The entries appear in the
    // order of registration.
    EXPECT_EQ(intruder.process->readLine(), "mgmt-deleted 5 5 0 0") << "its own entries only";
    std::vector<Tower> left = lookup(kWhoInterface.id);
    EXPECT_EQ(left.size(), 2u) << "the provider's entries stay";
    auto providerPid = static_cast<std::uint32_t>(provider.process->pid());
    EXPECT_EQ(answering("ncacn_ip_tcp:127.0.0.1"), providerPid);
    EXPECT_EQ(answering("ncalrpc:"), providerPid);

    // A process of the owner's user may remove them, like the owner.
    Registrar sibling = startRegistrar();
    ASSERT_EQ(sibling.registered, RPC_S_OK) << sibling.text;
    ASSERT_TRUE(sibling.process->writeLine("mgmt-delete"));
    // Four entries again, the provider's two and the sibling's own two, as the intruder's are
    // already gone.
    EXPECT_EQ(sibling.process->readLine(), "mgmt-deleted 0 0 0 0");
    EXPECT_TRUE(lookup(kWhoInterface.id).empty());
}

TEST_F(EndpointMapperTest, RootIsServedBeforeAUserWhoRegisteredFirst) {
    SKIP_UNLESS_USERS("nobody", "daemon");
    Registrar early = startRegistrarAs("nobody");
    ASSERT_EQ(early.registered, RPC_S_OK) << "nobody else holds the interface yet: " << early.text;
    Registrar provider = startRegistrar();
    ASSERT_EQ(provider.registered, RPC_S_OK) << provider.text;
    // This registrar is a temporary, so its process is killed at the end of the statement. Its
    // entries are therefore missing from the four statuses and the count below.
    EXPECT_EQ(startRegistrarAs("daemon").registered, RPC_S_OK);

    auto providerPid = static_cast<std::uint32_t>(provider.process->pid());
    EXPECT_EQ(answering("ncacn_ip_tcp:127.0.0.1"), providerPid);
    EXPECT_EQ(answering("ncalrpc:"), providerPid);
    ASSERT_TRUE(early.process->writeLine("mgmt-delete"));
    EXPECT_EQ(early.process->readLine(), "mgmt-deleted 0 0 5 5") << "its own entries only";
    EXPECT_EQ(lookup(kWhoInterface.id).size(), 2u);
}

TEST_F(EndpointMapperTest, OneUserCannotFillTheMapForOthers) {
    SKIP_UNLESS_USERS("nobody", "daemon");
    // Comes before the registrars, which are given the port of the daemon running when they start.
    restartDaemon({"--max-entries", "512"}); // a user other than root holds at most 32
    Registrar provider = startRegistrar();
    ASSERT_EQ(provider.registered, RPC_S_OK) << provider.text;
    const std::string full = std::to_string(RPC_S_OUT_OF_RESOURCES);
    Registrar filler = startRegistrarAs("nobody");
    ASSERT_TRUE(filler.process->writeLine("fill 512"));
    // Each registrar starts with its 2 entries: 30 more reach the share.
    EXPECT_EQ(filler.process->readLine(std::chrono::seconds(60)), "filled 30 " + full);

    Registrar other = startRegistrarAs("daemon");
    // Asking for 33 is enough to run into the limit, as 2 + 30 already makes 32.
    ASSERT_TRUE(other.process->writeLine("fill 33"));
    EXPECT_EQ(other.process->readLine(std::chrono::seconds(60)), "filled 30 " + full) << "another user has its share";
    // 512 less the mapper's 2, the provider's 2 and the two users' 32 each.
    ASSERT_TRUE(provider.process->writeLine("fill 500"));
    // The request for 500 exceeds what is left, so the total stops it and the map is full for the
    // next registrar.
    EXPECT_EQ(provider.process->readLine(std::chrono::seconds(60)), "filled 444 " + full)
        << "root is bound by the total only";
    Registrar late = startRegistrar();
    EXPECT_EQ(late.registered, RPC_S_OUT_OF_RESOURCES) << "the total still holds";
}

} // namespace
} // namespace dmi::rpc::epm::test

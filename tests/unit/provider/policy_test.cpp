// The access policy: its file read or refused by line, and what it grants to each kind of
// caller, down to a principal and a local user as a call's ServerCall tells them.
#include <gtest/gtest.h>

#include <map>

#include "platform/rpc/dispatch.h"
#include "provider/caller.h"
#include "provider/policy.h"
#include "provider/policy_file.h"

namespace dmi::provider {
namespace {

using rpc::AuthnLevel;

AccountNames FakeAccounts() {
    static const std::map<std::string, std::uint32_t> kUsers{{"root", 0}, {"alice", 1000}, {"monitor", 1003}};
    static const std::map<std::string, std::uint32_t> kGroups{{"adm", 4}, {"dmi-admin", 27}};
    auto find = [](const std::map<std::string, std::uint32_t> &names) {
        return [&names](const std::string &name) -> std::optional<std::uint32_t> {
            auto it = names.find(name);
            return it == names.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
        };
    };
    return {find(kUsers), find(kGroups)};
}

Policy Parse(std::string_view text) {
    std::string error;
    std::optional<Policy> policy = ParsePolicy(text, FakeAccounts(), &error);
    EXPECT_TRUE(policy) << error;
    return policy ? *policy : Policy();
}

const char *const kSitePolicy = R"({
  // Remote callers read; administrators change; the monitoring user and a realm subscribe.
  "read": ["anonymous", "local"],
  "change": ["uid:0", "group:dmi-admin", "gid:4", "principal:admin@EXAMPLE.ORG"],
  "subscribe": ["user:monitor", "principal:*@EXAMPLE.ORG", /* one outside the realm */ "principal:bob@OTHER.ORG"]
})";

TEST(PolicyFileTest, ErrorsAreToldWithTheirLine) {
    const struct {
        const char *text;
        const char *error;
    } kCases[] = {
        {"", "line 1: syntax error while parsing value - unexpected end of input"},
        {"{\n  \"read\": [\"anonymous\",]\n}", "line 2: syntax error while parsing value"},
        {"{\"read\": [\"local\"]}\n{}", "line 2: syntax error while parsing value - unexpected '{'"},
        {"[\"anonymous\"]", "line 1: a policy is one object of rights"},
        {"{\n\"read\": [\"local\"],\n\"chnage\": [\"uid:0\"]}", "line 3: unknown right \"chnage\""},
        {"{\"read\": [],\n \"read\": []}", "line 2: \"read\" is given twice"},
        {"{\"read\":\n \"anonymous\"}", "line 2: the callers of \"read\" are a list of strings"},
        {"{\"read\": [\n  \"local\",\n  0\n]}", "line 3: a caller of \"read\" is a string"},
        {"{\"read\": [\"local\",\n  {\"uid\": 0}]}", "line 2: a caller of \"read\" is a string"},
        {"{\"change\": [\n\"everyone\"]}", "line 2: \"everyone\" is no caller"},
        {"{\"change\": [\"uid:root\"]}", "line 1: \"uid:root\": a uid is a number"},
        {"{\"change\": [\"gid:4294967295\"]}", "line 1: \"gid:4294967295\": a gid is a number"},
        {"{\"change\": [\"uid:99999999999\"]}", "line 1: \"uid:99999999999\": a uid is a number"},
        {"\n\n{\"change\": [\"user:mallory\"]}", "line 3: \"user:mallory\": no user named \"mallory\" on this system"},
        {"{\"change\": [\"group:wheel\"]}", "line 1: \"group:wheel\": no group named \"wheel\""},
        {"{\"subscribe\": [\"principal:\"]}", "line 1: \"principal:\": a principal is a whole name or *@REALM"},
        {"{\"subscribe\": [\"principal:*\"]}", "line 1: \"principal:*\": a principal is a whole name"},
        {"{\"subscribe\": [\"principal:al*@EXAMPLE.ORG\"]}", "line 1: \"principal:al*@EXAMPLE.ORG\": a principal"},
        {"{\"subscribe\": [\"principal:*@A@B\"]}", "line 1: \"principal:*@A@B\": a principal"},
        {"{\"deliver\": [\"kerberos\"]}", "line 1: \"deliver\" is an object of strings"},
        {"{\"deliver\": {\"level\": 5}}", "line 1: \"deliver\" is an object of strings"},
        {"{\"deliver\": {\"authn\": {}}}", "line 1: \"deliver\" is an object of strings"},
        {"{\"deliver\": {\"authn\": \"basic\"}}", "line 1: \"authn\" is none, kerberos, ntlm or negotiate"},
        {"{\"deliver\": {\n\"level\": \"packet\"}}", "line 2: \"level\" is connect, integrity or privacy"},
        {"{\"deliver\": {\"principal\": \"\"}}", "line 1: \"principal\" names the subscribers' service"},
        {"{\"deliver\": {\"realm\": \"X\"}}", "line 1: unknown delivery setting \"realm\""},
        {"{\"deliver\": {}, \"deliver\": {}}", "line 1: \"deliver\" is given twice"},
    };
    for (const auto &c : kCases) {
        std::string error;
        EXPECT_FALSE(ParsePolicy(c.text, FakeAccounts(), &error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n told: " << error;
    }
}

// Deliveries go unauthenticated unless the file says; what it says reaches each
// subscriber's binding, its node put in the principal.
TEST(PolicyFileTest, DeliverySettingGivesEachSubscriberItsPrincipal) {
    EXPECT_FALSE(Parse(kSitePolicy).delivery().authenticated());
    EXPECT_EQ(Parse(kSitePolicy).delivery().ForSubscriber("node", nullptr), nullptr);
    const Policy policy =
        Parse(R"({"read": ["anonymous"], "deliver": {"authn": "kerberos", "principal": "rpc/{node}@R"}, "change": []})");
    EXPECT_EQ(policy.delivery().Describe(), "kerberos at integrity to rpc/{node}@R");
    auto tcp = policy.delivery().ForSubscriber("st1.example.org", nullptr);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->asked.type, rpc::AuthnType::Kerberos);
    EXPECT_EQ(tcp->asked.level, rpc::AuthnLevel::Integrity);
    EXPECT_EQ(tcp->asked.serverPrincipal, "rpc/st1.example.org@R");
    EXPECT_EQ(policy.delivery().ForSubscriber("", nullptr)->asked.serverPrincipal, "rpc/localhost@R");
    const Policy sealed = Parse(R"({"deliver": {"authn": "negotiate", "level": "privacy"}})");
    EXPECT_EQ(sealed.delivery().ForSubscriber("a", nullptr)->asked.serverPrincipal, "host/a");
    EXPECT_EQ(sealed.delivery().ForSubscriber("a", nullptr)->asked.level, rpc::AuthnLevel::Privacy);
}

TEST(PolicyFileTest, AFileThatCannotBeReadIsNamed) {
    std::string error;
    EXPECT_FALSE(ReadPolicyFile("/nonexistent/policy.json", &error));
    EXPECT_EQ(error, "/nonexistent/policy.json: No such file or directory");
}

Caller Remote(std::string principal = "", AuthnLevel level = AuthnLevel::None) {
    return {"10.0.0.5", std::move(principal), level, std::nullopt};
}

Caller Local(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
    return {"localhost", "", AuthnLevel::None, LocalUser{uid, gid, "user" + std::to_string(uid), std::move(groups)}};
}

TEST(PolicyTest, GrantsByCallerAndPolicy) {
    constexpr uid_t kSelf = 500;
    const Policy policies[] = {Policy::Default(kSelf), Policy::Open(), Parse(kSitePolicy), Parse("{}")};
    enum { kDefault, kOpen, kSite, kEmpty };
    const struct {
        const char *who;
        Caller caller;
        Rights granted[4]; // by policy, in the order above
    } kCases[] = {
        {"anonymous", Remote(), {kRead, kAllRights, kRead, kNoRights}},
        {"principal of the realm",
         Remote("carol@EXAMPLE.ORG", AuthnLevel::Integrity),
         {kRead, kAllRights, kRead | kSubscribe, kNoRights}},
        {"principal named for change",
         Remote("admin@EXAMPLE.ORG", AuthnLevel::Privacy),
         {kRead, kAllRights, kAllRights, kNoRights}},
        {"principal named alone",
         Remote("bob@OTHER.ORG", AuthnLevel::Packet),
         {kRead, kAllRights, kRead | kSubscribe, kNoRights}},
        {"realm is no suffix match",
         Remote("eve@EVILEXAMPLE.ORG", AuthnLevel::Integrity),
         {kRead, kAllRights, kRead, kNoRights}},
        {"realm is no prefix match",
         Remote("eve@EXAMPLE.ORG.EVIL", AuthnLevel::Integrity),
         {kRead, kAllRights, kRead, kNoRights}},
        {"the bare realm is no principal of it",
         Remote("@EXAMPLE.ORG", AuthnLevel::Integrity),
         {kRead, kAllRights, kRead, kNoRights}},
        {"principal verified at connect only",
         Remote("admin@EXAMPLE.ORG", AuthnLevel::Connect),
         {kRead, kAllRights, kRead, kNoRights}},
        {"root", Local(0, 0), {kAllRights, kAllRights, kRead | kChange, kNoRights}},
        {"the provider's own user", Local(kSelf, kSelf), {kAllRights, kAllRights, kRead, kNoRights}},
        {"another local user", Local(1001, 1001), {kRead, kAllRights, kRead, kNoRights}},
        {"in the group by its supplementary groups",
         Local(1001, 1001, {100, 27}),
         {kRead, kAllRights, kRead | kChange, kNoRights}},
        {"in the group by its primary group", Local(1002, 4), {kRead, kAllRights, kRead | kChange, kNoRights}},
        {"the user named", Local(1003, 1003), {kRead, kAllRights, kRead | kSubscribe, kNoRights}},
        {"a local user's name is not a principal",
         {"localhost", "", AuthnLevel::None, LocalUser{1003, 1003, "admin@EXAMPLE.ORG", {}}},
         {kRead, kAllRights, kRead | kSubscribe, kNoRights}},
    };
    for (const auto &c : kCases) {
        for (int p : {kDefault, kOpen, kSite, kEmpty})
            EXPECT_EQ(policies[p].Granted(c.caller), c.granted[p]) << c.who << ", policy " << p;
    }
    EXPECT_EQ(policies[kDefault].everyone(), kRead);
    EXPECT_EQ(policies[kOpen].everyone(), kAllRights);
    EXPECT_EQ(policies[kSite].everyone(), kRead);
    EXPECT_EQ(policies[kEmpty].everyone(), kNoRights);
    EXPECT_EQ(Parse(R"({"read": ["anonymous"]})").everyone(), kNoRights) << "local callers were left out";
    const Policy split = Parse(R"({"change": ["anonymous"], "subscribe": ["local"]})");
    EXPECT_EQ(split.Granted(Local(1001, 1001)), kRead | kSubscribe) << "a local caller is not anonymous";
    EXPECT_EQ(split.Granted(Remote("carol@EXAMPLE.ORG", AuthnLevel::Integrity)), kRead | kChange)
        << "who authenticates keeps what it had without";
    EXPECT_EQ(split.everyone(), kRead) << "change and subscribe start with a registration, a read";
}

// What the runtime hands over for a call is what the policy decides on, and the log's name
// for the caller.
TEST(PolicyTest, CallersAsTheirCallsTellThem) {
    const Policy site = Parse(kSitePolicy);
    Accounts accounts;
    const std::array<std::uint8_t, 4> littleEndian{0x10, 0, 0, 0};

    rpc::ServerCall remote(0, {}, littleEndian, std::nullopt, "10.0.0.5", 0, 4096);
    Caller caller = IdentifyCaller(remote, accounts);
    EXPECT_EQ(site.Granted(caller), kRead);
    EXPECT_EQ(caller.Describe(), "anonymous at 10.0.0.5");

    remote.SetAuthentication(AuthnLevel::Integrity, "admin@EXAMPLE.ORG");
    caller = IdentifyCaller(remote, accounts);
    EXPECT_EQ(site.Granted(caller), kAllRights);
    EXPECT_EQ(caller.Describe(), "admin@EXAMPLE.ORG (integrity) at 10.0.0.5");

    rpc::ServerCall local(0, {}, littleEndian, std::nullopt, "localhost", 1, 4096, uid_t{0}, gid_t{0});
    caller = IdentifyCaller(local, accounts);
    ASSERT_TRUE(caller.local);
    EXPECT_EQ(caller.local->name, "root") << "from the system's user database";
    EXPECT_EQ(site.Granted(caller), kRead | kChange);
    EXPECT_EQ(caller.Describe(), "local user root (uid 0)");
    local.SetAuthentication(AuthnLevel::Privacy, "alice@EXAMPLE.ORG");
    EXPECT_EQ(IdentifyCaller(local, accounts).Describe(), "alice@EXAMPLE.ORG (privacy) as local user root (uid 0)");

    // An uid that the user database does not know still gets what "local" and its uid get.
    rpc::ServerCall stranger(0, {}, littleEndian, std::nullopt, "localhost", 1, 4096, uid_t{4000000}, gid_t{4000000});
    caller = IdentifyCaller(stranger, accounts);
    EXPECT_EQ(caller.Describe(), "local uid 4000000");
    EXPECT_EQ(Policy::Default(4000000).Granted(caller), kAllRights);
    EXPECT_EQ(site.Granted(caller), kRead);
}

TEST(PolicyTest, RightsAreNamedForTheLog) {
    EXPECT_EQ(DescribeRights(kNoRights), "nothing");
    EXPECT_EQ(DescribeRights(kRead), "read");
    EXPECT_EQ(DescribeRights(kRead | kSubscribe), "read and subscribe");
    EXPECT_EQ(DescribeRights(kAllRights), "read, change and subscribe");
}

} // namespace
} // namespace dmi::provider

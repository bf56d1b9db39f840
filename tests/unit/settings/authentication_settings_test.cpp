// The authentication settings: what each variable takes and refuses, the server principal a
// binding names by default, and the platform functions that give a binding its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/rpc/api.h"
#include "platform/rpc/process_security.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

class AuthenticationVariables {
public:
    AuthenticationVariables() {
        for (const char *name : kNames) ::unsetenv(name);
    }
    ~AuthenticationVariables() {
        for (const char *name : kNames) ::unsetenv(name);
    }
    static constexpr const char *kNames[] = {"DMI_RPC_AUTHN", "DMI_RPC_AUTHN_LEVEL", "DMI_RPC_AUTHN_REQUIRED",
                                             "DMI_RPC_SERVER_PRINCIPAL", "DMI_RPC_KEYTAB"};
};

TEST(AuthenticationSettings, DefaultsAskForNothing) {
    AuthenticationVariables clean;
    Settings s = SettingsFromEnvironment();
    EXPECT_EQ(s.authn, AuthnType::None);
    EXPECT_EQ(s.authnLevel, AuthnLevel::Integrity);
    EXPECT_EQ(s.authnRequired, AuthnLevel::None);
    EXPECT_TRUE(s.serverPrincipal.empty());
    EXPECT_TRUE(s.keytab.empty());
    EXPECT_TRUE(s.authnProblem.empty());
}

TEST(AuthenticationSettings, EachVariableTakesItsWordsAndRefusesOthers) {
    struct Case {
        const char *name, *value;
        AuthnType authn;
        AuthnLevel level, required;
        RpcStatus refusal; // RPC_S_OK: taken
    };
    constexpr auto I = AuthnLevel::Integrity, N = AuthnLevel::None;
    const Case kCases[] = {
        {"DMI_RPC_AUTHN", "kerberos", AuthnType::Kerberos, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN", "NTLM", AuthnType::Ntlm, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN", "negotiate", AuthnType::Spnego, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN", "none", AuthnType::None, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN", "krb5", AuthnType::None, I, N, RPC_S_UNKNOWN_AUTHN_TYPE},
        {"DMI_RPC_AUTHN_LEVEL", "connect", AuthnType::None, AuthnLevel::Connect, N, RPC_S_OK},
        {"DMI_RPC_AUTHN_LEVEL", "call", AuthnType::None, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN_LEVEL", "packet", AuthnType::None, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN_LEVEL", "Privacy", AuthnType::None, AuthnLevel::Privacy, N, RPC_S_OK},
        {"DMI_RPC_AUTHN_LEVEL", "none", AuthnType::None, I, N, RPC_S_UNKNOWN_AUTHN_LEVEL},
        {"DMI_RPC_AUTHN_LEVEL", "6", AuthnType::None, I, N, RPC_S_UNKNOWN_AUTHN_LEVEL},
        {"DMI_RPC_AUTHN_REQUIRED", "none", AuthnType::None, I, N, RPC_S_OK},
        {"DMI_RPC_AUTHN_REQUIRED", "integrity", AuthnType::None, I, I, RPC_S_OK},
        {"DMI_RPC_AUTHN_REQUIRED", "privacy", AuthnType::None, I, AuthnLevel::Privacy, RPC_S_OK},
        {"DMI_RPC_AUTHN_REQUIRED", "yes", AuthnType::None, I, N, RPC_S_UNKNOWN_AUTHN_LEVEL},
    };
    for (const Case &c : kCases) {
        AuthenticationVariables clean;
        ::setenv(c.name, c.value, 1);
        Settings s = SettingsFromEnvironment();
        const std::string what = std::string(c.name) + "=" + c.value;
        EXPECT_EQ(s.authn, c.authn) << what;
        EXPECT_EQ(s.authnLevel, c.level) << what;
        EXPECT_EQ(s.authnRequired, c.required) << what;
        EXPECT_EQ(s.authnProblemStatus, c.refusal) << what;
        if (c.refusal != RPC_S_OK) EXPECT_NE(s.authnProblem.find(what), std::string::npos) << s.authnProblem;
    }
}

TEST(AuthenticationSettings, ARefusedValueRefusesBindingsAndTheServer) {
    AuthenticationVariables clean;
    const Settings saved = CurrentSettings();
    ::setenv("DMI_RPC_AUTHN", "kerberos5", 1);
    SetSettings(SettingsFromEnvironment());
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA(reinterpret_cast<const unsigned char *>("ncacn_ip_tcp:127.0.0.1[135]"), &h),
              RPC_S_UNKNOWN_AUTHN_TYPE);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(RpcServerListen(1, 4, 1), RPC_S_UNKNOWN_AUTHN_TYPE);
    SetSettings(saved);
}

TEST(DefaultServerPrincipal, NamesTheNodeAndThisHostByItsCanonicalName) {
    const std::string self = DefaultServerPrincipal({Protseq::Local, "", "", "provider", ""});
    ASSERT_TRUE(self.starts_with("host/")) << self;
    EXPECT_GT(self.size(), 5u);
    struct Case {
        const char *host, *principal; // null: this host's
    };
    const Case kCases[] = {
        {"node.example.org", "host/node.example.org"},
        {"192.0.2.7", "host/192.0.2.7"},
        {"2001:db8::7", "host/2001:db8::7"},
        {"localhost", nullptr},
        {"LocalHost", nullptr},
        {"127.0.0.1", nullptr},
        {"127.1.2.3", nullptr},
        {"::1", nullptr},
        {"", nullptr},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(DefaultServerPrincipal({Protseq::Tcp, "", c.host, "135", ""}), c.principal ? c.principal : self)
            << c.host;
}

// A binding's authentication as the platform functions set and tell it.
class BindingAuthInfo : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = CurrentSettings();
        Settings s = saved_;
        s.authn = AuthnType::Kerberos;
        s.authnLevel = AuthnLevel::Privacy;
        s.serverPrincipal = "";
        s.authnProblem.clear();
        s.authnProblemStatus = RPC_S_OK;
        SetSettings(s);
        const auto *text = reinterpret_cast<const unsigned char *>("ncacn_ip_tcp:node.example.org[9]");
        ASSERT_EQ(RpcBindingFromStringBindingA(text, &binding_), RPC_S_OK);
    }
    void TearDown() override {
        RpcBindingFree(&binding_);
        SetSettings(saved_);
    }
    struct Info {
        RpcStatus status;
        std::string principal;
        unsigned long level = 0, service = 0;
    };
    Info Inquire(RPC_BINDING_HANDLE b) {
        Info info;
        unsigned char *principal = nullptr;
        info.status = RpcBindingInqAuthInfoA(b, &principal, &info.level, &info.service, nullptr, nullptr);
        if (principal) info.principal = reinterpret_cast<char *>(principal);
        RpcStringFreeA(&principal);
        return info;
    }
    Settings saved_;
    RPC_BINDING_HANDLE binding_ = nullptr;
};

TEST_F(BindingAuthInfo, StringBindingTakesTheSettingsAndSetAuthInfoReplacesThemForOneHandle) {
    Info fromSettings = Inquire(binding_);
    EXPECT_EQ(fromSettings.status, RPC_S_OK);
    EXPECT_EQ(fromSettings.principal, "host/node.example.org");
    EXPECT_EQ(fromSettings.level, RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
    EXPECT_EQ(fromSettings.service, RPC_C_AUTHN_GSS_KERBEROS);

    RPC_BINDING_HANDLE copy = nullptr;
    ASSERT_EQ(RpcBindingCopy(binding_, &copy), RPC_S_OK);
    ASSERT_EQ(RpcBindingSetAuthInfoA(binding_, reinterpret_cast<const unsigned char *>("dmi/node@EXAMPLE.ORG"),
                                     RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE),
              RPC_S_OK);
    Info set = Inquire(binding_);
    EXPECT_EQ(set.principal, "dmi/node@EXAMPLE.ORG");
    EXPECT_EQ(set.level, RPC_C_AUTHN_LEVEL_CONNECT);
    EXPECT_EQ(set.service, RPC_C_AUTHN_WINNT);
    EXPECT_EQ(Inquire(copy).service, RPC_C_AUTHN_GSS_KERBEROS) << "a copy made before keeps its own";

    ASSERT_EQ(RpcBindingSetAuthInfoA(binding_, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_AUTHN_GSS_NEGOTIATE, nullptr,
                                     RPC_C_AUTHZ_NAME),
              RPC_S_OK);
    Info defaults = Inquire(binding_);
    EXPECT_EQ(defaults.principal, "host/node.example.org");
    EXPECT_EQ(defaults.level, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY);
    EXPECT_EQ(defaults.service, RPC_C_AUTHN_GSS_NEGOTIATE);

    ASSERT_EQ(RpcBindingSetAuthInfoA(binding_, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_AUTHN_NONE, nullptr, 0), RPC_S_OK);
    EXPECT_EQ(Inquire(binding_).status, RPC_S_BINDING_HAS_NO_AUTH);
    RpcBindingFree(&copy);
}

TEST_F(BindingAuthInfo, WhatItCannotDoIsRefusedAndTheBindingKeepsItsOwn) {
    int identity = 0;
    struct Case {
        unsigned long level, service;
        void *identity;
        unsigned long authz;
        RpcStatus status;
    } const kCases[] = {
        {7, RPC_C_AUTHN_GSS_KERBEROS, nullptr, RPC_C_AUTHZ_NONE, RPC_S_UNKNOWN_AUTHN_LEVEL},
        {RPC_C_AUTHN_LEVEL_CONNECT, 68, nullptr, RPC_C_AUTHZ_NONE, RPC_S_UNKNOWN_AUTHN_SERVICE},
        {RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_GSS_KERBEROS, &identity, RPC_C_AUTHZ_NONE, RPC_S_INVALID_AUTH_IDENTITY},
        {RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_AUTHN_GSS_KERBEROS, nullptr, 2, RPC_S_UNKNOWN_AUTHZ_SERVICE},
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(RpcBindingSetAuthInfoA(binding_, nullptr, c.level, c.service, c.identity, c.authz), c.status)
            << c.level << " " << c.service;
        EXPECT_EQ(Inquire(binding_).level, RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
    }
    EXPECT_EQ(RpcBindingSetAuthInfoA(nullptr, nullptr, 2, 16, nullptr, 0), RPC_S_INVALID_BINDING);
    EXPECT_EQ(Inquire(nullptr).status, RPC_S_INVALID_BINDING);
}

} // namespace
} // namespace dmi::rpc

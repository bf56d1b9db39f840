// What the indication integration tests share: a real endpoint mapper on a free port and a
// private directory, the library attached, callbacks that record what reaches them, and
// senders that deliver with the library's indication client as a provider would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "platform/rpc/binding.h"
#include "recording_callbacks.h"

namespace dmi::indications::test {

// Started once per test program, stopped at its end.
class MapperEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// The listener's address on the transport, or the status that refused it.
DmiErrorStatus SubscriptionAddress(const char *transport, std::string &address);
// A client binding to that address, as a provider builds it from a subscription.
rpc::BindingRef BindingTo(const std::string &address, const char *transport);
// The listener's binding on the transport; fails the test when there is none.
// The address text with its host replaced by 127.0.0.1 (a local endpoint stays as it is).
std::string OnLoopback(const std::string &address);
rpc::BindingRef ListenerBinding(const char *transport);

// The eight indications with fixed values, each sent by the library's indication client;
// `results` receives what each call returned. Failures propagate as RpcException.
void SendAllEight(const rpc::BindingRef &b, std::vector<DmiErrorStatus> &results);
// The lines RecordingCallbacks gives for SendAllEight.
std::vector<std::string> ExpectedEight();

// Starts from a stopped listener and stops it again after each test.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace dmi::indications::test

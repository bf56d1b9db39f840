// A subscriber's side for the tests: the indication interface served by the runtime on a
// loopback port, through the wire's server stubs, with every indication it receives noted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/server.h"
#include "wire/indication_server.h"

namespace dmi::provider::test {

using wire::indication::u32;

struct Received {
    std::string kind;
    u32 handle = 0;
    std::string sender; // transport:address
    u32 compId = 0;
    u32 groupId = 0;   // of a group indication
    std::string text;  // language, component or group name, event or row class
    bool expired = false;
    std::size_t keys = 0; // in the row of a notice
};

class IndicationRecorder final : public wire::indication::IndicationManager {
public:
    // The first indication not taken yet that matches, taken; nothing after `timeout`.
    std::optional<Received> Take(u32 handle, const std::string &kind,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::size_t CountFor(u32 handle);

    u32 DeliverEvent(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiString *language, u32 compId,
                     DmiTimestamp *timestamp, DmiMultiRowData *rowData) override;
    u32 ComponentAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiComponentInfo *info) override;
    u32 ComponentDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId) override;
    u32 LanguageAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, DmiString *language) override;
    u32 LanguageDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                        DmiString *language) override;
    u32 GroupAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, DmiGroupInfo *info) override;
    u32 GroupDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, u32 groupId) override;
    u32 SubscriptionNotice(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiBoolean expired,
                           DmiRowData *rowData) override;

private:
    u32 Note(Received received, DmiNodeAddress *sender);

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received> received_;
    std::vector<bool> taken_;
};

// The runtime's server with the indication interface on a loopback port and on a local
// socket in the runtime's local folder, authenticating its callers as `security` says.
class IndicationListener {
public:
    static constexpr const char *kLocalName = "listener";
    explicit IndicationListener(IndicationRecorder &recorder, rpc::ServerSecurity security = {});
    ~IndicationListener();
    const std::string &port() const { return port_; }
    std::string address() const { return "127.0.0.1[" + port_ + "]"; }
    std::string localAddress() const { return std::string("[") + kLocalName + "]"; }

private:
    rpc::Server server_;
    std::string port_;
};

} // namespace dmi::provider::test

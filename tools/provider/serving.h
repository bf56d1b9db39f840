// Where the provider listens: its endpoints on the runtime's server, and its entries in the
// endpoint map while it serves. Undone on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/api.h"
#include "platform/rpc/security.h"
#include "provider/log.h"
#include "provider/options.h"

namespace dmi::provider {

class Serving {
public:
    // `mechanism` accepts the binds of authenticated callers.
    Serving(const Options &options, const Log &log, std::shared_ptr<rpc::SecurityMechanism> mechanism)
        : options_(options), log_(log), mechanism_(std::move(mechanism)) {}
    ~Serving();
    Serving(const Serving &) = delete;
    Serving &operator=(const Serving &) = delete;

    // Makes the endpoints, registers the interface and starts listening; false, with the
    // reason logged, when the provider cannot serve as asked.
    bool Start(rpc::RPC_IF_HANDLE interface);
    // The address text ("host[endpoint]") the provider is reached at on a protocol
    // sequence, for the sender of indications; empty when it does not listen on it.
    std::string AddressOn(rpc::Protseq protseq) const;
    std::string TcpPort() const;
    std::string Describe() const;

private:
    bool RegisterWithMapper();
    void UseSecurity();

    const Options &options_;
    const Log &log_;
    std::shared_ptr<rpc::SecurityMechanism> mechanism_;
    rpc::RPC_IF_HANDLE interface_ = nullptr;
    rpc::RPC_BINDING_VECTOR *bindings_ = nullptr;
    std::vector<rpc::BindingAddress> addresses_;
    bool listening_ = false;
    bool mapped_ = false;
};

} // namespace dmi::provider

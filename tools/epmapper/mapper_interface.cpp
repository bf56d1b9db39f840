#include "mapper_interface.h"

#include "platform/rpc/status.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dmi::epmapper {

namespace {

rpc::epm::MapperService *served = nullptr;

void serve(rpc::ServerCall &call) {
    rpc::epm::CallOutcome outcome = served->call(call.opnum(), call.request(), callerOf(call));
    if (outcome.fault != rpc::RPC_S_OK) rpc::RpcRaiseException(outcome.fault);
    std::span<std::uint8_t> reply = call.GetReplyBuffer(outcome.reply.size());
    std::copy(outcome.reply.begin(), outcome.reply.end(), reply.begin());
}

// Every opnum of the interface, insert to management delete.
constexpr std::array<rpc::ServerStub, 7> kStubs{serve, serve, serve, serve, serve, serve, serve};

} // namespace

const rpc::InterfaceSpec &mapperInterface(rpc::epm::MapperService &service) {
    served = &service;
    static const rpc::InterfaceSpec spec{rpc::epm::kEndpointMapperInterface, kStubs};
    return spec;
}

rpc::epm::CallerInfo callerOf(const rpc::ServerCall &call) {
    rpc::epm::CallerInfo caller;
    caller.peer = call.clientAddress();
    caller.representation = ndr::DataRepresentation::FromLabel(call.dataRep());
    caller.local = caller.peer == "localhost";
    caller.pid = caller.local ? call.clientPid() : 0;
    if (caller.local) caller.peer += " pid " + std::to_string(caller.pid);
    return caller;
}

} // namespace dmi::epmapper

#include "mapper_interface.h"

#include "platform/epm/mapper_table.h"
#include "platform/dce/status.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace dmi::epmapper {

namespace {

rpc::epm::MapperService *served = nullptr;

void serve(rpc::ServerCall &call) {
    rpc::epm::CallOutcome outcome = served->call(call.opnum(), call.request(), callerOf(call));
    // Raising leaves the stub at once, so a faulted call never asks for a reply buffer.
    if (outcome.fault != rpc::RPC_S_OK) rpc::RpcRaiseException(outcome.fault);
    std::span<std::uint8_t> reply = call.GetReplyBuffer(outcome.reply.size());
    std::copy(outcome.reply.begin(), outcome.reply.end(), reply.begin());
}

// Every operation of the mapper's table goes to the service, which dispatches by opnum.
constexpr auto kStubs = [] {
    std::array<rpc::ServerStub, rpc::epm::MapperTable::size> stubs{};
    stubs.fill(serve);
    return stubs;
}();

} // namespace

const rpc::InterfaceSpec &mapperInterface(rpc::epm::MapperService &service) {
    // A later call with another service redirects the stubs to it, though the returned description
    // stays the same object.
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
    // Has to follow the comparison with "localhost", which the suffix would break. A local caller
    // with pid 42 becomes "localhost pid 42"; a remote one keeps its address and has pid 0.
    if (caller.local) caller.peer += " pid " + std::to_string(caller.pid);
    return caller;
}

} // namespace dmi::epmapper

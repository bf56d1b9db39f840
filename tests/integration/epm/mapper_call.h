// One call of the endpoint-mapper interface through our own client: the request encoded,
// the reply decoded. RPC_X_BAD_STUB_DATA when the reply does not decode.
#pragma once

#include "platform/epm/mapper_client.h"
#include "platform/epm/operations.h"
#include "platform/rpc/client_call.h"

#include <algorithm>
#include <memory>

namespace dmi::rpc::epm::test {

template <typename Reply, typename Request>
RpcStatus callMapper(const std::shared_ptr<rpc::Binding> &mapper, Opnum opnum, const Request &request, Reply &reply) {
    rpc::ClientCall call(mapper, kEndpointMapperInterface, static_cast<std::uint16_t>(opnum));
    Octets stub = encode(request);
    auto buffer = call.GetBuffer(stub.size());
    std::copy(stub.begin(), stub.end(), buffer.begin());
    if (RpcStatus s = call.Invoke(); s != RPC_S_OK) return s;
    return decode(call.reply(), reply) ? RPC_S_OK : RPC_X_BAD_STUB_DATA;
}

} // namespace dmi::rpc::epm::test

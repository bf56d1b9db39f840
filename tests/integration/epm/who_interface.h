// The interface the tests' registrars serve: opnum 0 answers the server's pid, so a test
// sees which process a call reached.
#pragma once

#include "platform/rpc/dispatch.h"

#include <unistd.h>

namespace dmi::rpc::epm::test {

inline void WhoStub(rpc::ServerCall &call) {
    auto out = call.GetReplyBuffer(4);
    auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(pid >> (8 * i));
}

inline constexpr rpc::ServerStub kWhoStubs[] = {WhoStub};
inline const rpc::InterfaceSpec kWhoInterface{
    rpc::SyntaxId{*rpc::ParseUuid("6d3c9a1e-2b4f-4e8a-9c17-5f0e1d2c3b4a"), 1, 2}, kWhoStubs};

} // namespace dmi::rpc::epm::test

// The endpoint-mapper interface as the runtime's server dispatches it: one stub per opnum,
// each handing the call to the process's MapperService.
#pragma once

#include "platform/epm/mapper_service.h"
#include "platform/rpc/dispatch.h"

namespace dmi::epmapper {

// The interface description to register; its stubs serve `service`, which must outlive
// the registration.
const rpc::InterfaceSpec &mapperInterface(rpc::epm::MapperService &service);

// What the runtime tells of the caller of one call.
rpc::epm::CallerInfo callerOf(const rpc::ServerCall &call);

} // namespace dmi::epmapper

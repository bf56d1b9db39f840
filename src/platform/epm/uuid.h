// The runtime's UUIDs and syntax identifiers, and what the endpoint mapper adds to them.
#pragma once

#include "platform/rpc/uuid.h"

namespace dmi::rpc::epm {

using rpc::SyntaxId;
using rpc::Uuid;

// A random (version 4) UUID, for lookup handles.
Uuid randomUuid();

inline const SyntaxId kEndpointMapperInterface{*ParseUuid("e1af8308-5d1f-11c9-91a4-08002b14a0fa"), 3, 0};

} // namespace dmi::rpc::epm

/*
 * Defines the identity under which the management interface is bound and registered.
 */
#include "wire/management_interface.h"


namespace dmi::wire {

const rpc::SyntaxId kManagementInterface{*rpc::ParseUuid("892b2b90-1532-11cf-9a39-00aa0034b922"), 2, 0};

} // namespace dmi::wire

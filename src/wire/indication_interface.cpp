/*
 * Defines the one interface identifier that client calls and server share.
 */
#include "wire/indication_interface.h"

namespace dmi::wire {

const rpc::SyntaxId kIndicationInterface{*rpc::ParseUuid("12f1bec0-5c1c-11cf-9a4b-00aa0034b922"), 2, 0};

} // namespace dmi::wire

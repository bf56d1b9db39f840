// Replies of the management interface as a client decodes them: the reply of every
// operation, selected by opnum, taken from the interface's table.
#include "fuzz_decode.h"
#include "wire/management_interface.h"

namespace dmi::wire::fuzzing {
template <class... Ops>
using ReplyShapes = Dispatch<TupleShape<ReplyOf<Ops>>...>;
using Replies = management::ManagementTable::Apply<ReplyShapes>;
} // namespace dmi::wire::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    dmi::wire::fuzzing::Replies::Run(data, size);
    return 0;
}

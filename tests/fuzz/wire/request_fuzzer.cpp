// Requests as a server decodes them, taken from the interfaces' tables: the selector's value
// is the opnum of a management request (0 to 22), or 23 plus that of an indication.
#include "fuzz_decode.h"
#include "wire/indication_interface.h"
#include "wire/management_interface.h"

namespace dmi::wire::fuzzing {
template <class... Ops>
using RequestShapes = std::tuple<TupleShape<RequestOf<Ops>>...>;

template <class Management, class Indications>
struct Joined;
template <class... M, class... I>
struct Joined<std::tuple<M...>, std::tuple<I...>> {
    using Type = Dispatch<M..., I...>;
};
using Requests = Joined<management::ManagementTable::Apply<RequestShapes>,
                        indication::IndicationTable::Apply<RequestShapes>>::Type;
} // namespace dmi::wire::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    dmi::wire::fuzzing::Requests::Run(data, size);
    return 0;
}

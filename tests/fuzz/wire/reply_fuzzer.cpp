// Replies of the management interface as a client decodes them, one parameter list per
// operation that has out parameters.
#include "fuzz_decode.h"

namespace dmi::wire::fuzzing {
using U32 = Scalar<std::uint32_t>;
using Replies = Dispatch<
    Shape<U32, Status>,                                                         // DmiRegister
    Shape<Out<DmiString>, Out<DmiString>, Out<DmiFileTypeList>, Status>,        // DmiGetVersion
    Shape<Out<DmiString>, Status>,                                              // DmiGetConfig
    Shape<Out<DmiComponentList>, Status>,                                       // DmiListComponents
    Shape<Out<DmiStringList>, Status>,                                          // DmiListLanguages
    Shape<Out<DmiClassNameList>, Status>,                                       // DmiListClassNames
    Shape<Out<DmiGroupList>, Status>,                                           // DmiListGroups
    Shape<Out<DmiAttributeList>, Status>,                                       // DmiListAttributes
    Shape<U32, Out<DmiStringList>, Status>,                                     // DmiAddComponent
    Shape<Out<DmiDataUnion>, Status>,                                           // DmiGetAttribute
    Shape<Out<DmiMultiRowData>, Status>>;                                       // DmiGetMultiple
} // namespace dmi::wire::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    dmi::wire::fuzzing::Replies::Run(data, size);
    return 0;
}

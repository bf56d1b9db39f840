// Requests as a server decodes them: the eight indications, and the management requests
// that carry records.
#include "fuzz_decode.h"

namespace dmi::wire::fuzzing {
using U32 = Scalar<std::uint32_t>;
using Sender = Ref<DmiNodeAddress>;
using Requests = Dispatch<
    Shape<U32, Sender, Ref<DmiString>, U32, Ref<DmiTimestamp>, Ref<DmiMultiRowData>>,  // DmiDeliverEvent
    Shape<U32, Sender, Ref<DmiComponentInfo>>,                                          // DmiComponentAdded
    Shape<U32, Sender, U32>,                                                            // DmiComponentDeleted
    Shape<U32, Sender, U32, Ref<DmiString>>,                                            // DmiLanguageAdded
    Shape<U32, Sender, U32, Ref<DmiGroupInfo>>,                                         // DmiGroupAdded
    Shape<U32, Sender, U32, U32>,                                                       // DmiGroupDeleted
    Shape<U32, Sender, Scalar<DmiBoolean>, Ref<DmiRowData>>,                            // DmiSubscriptionNotice
    Shape<U32, Scalar<DmiRequestMode>, U32, Scalar<DmiBoolean>, Scalar<DmiBoolean>, U32, Ref<DmiString>,
          Full<DmiAttributeValues>>,                                                    // DmiListComponentsByClass
    Shape<U32, U32, U32, U32, Full<DmiAttributeValues>>,                                // DmiGetAttribute
    Shape<U32, U32, U32, U32, Full<DmiAttributeValues>, Scalar<DmiSetMode>, Ref<DmiDataUnion>>,  // DmiSetAttribute
    Shape<U32, Ref<DmiFileDataList>>,                                                   // DmiAddComponent
    Shape<U32, Ref<DmiRowData>>,                                                        // DmiAddRow
    Shape<U32, Ref<DmiMultiRowRequest>>,                                                // DmiGetMultiple
    Shape<U32, Scalar<DmiSetMode>, Ref<DmiMultiRowData>>>;                              // DmiSetMultiple
} // namespace dmi::wire::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    dmi::wire::fuzzing::Requests::Run(data, size);
    return 0;
}

// Indication requests as the listener's stubs decode them. The first octet picks the opnum
// (low three bits) and the byte order (bit 3); the rest is the request. The manager prints
// every record it receives, so each decoded octet and pointer is read.
#include <cstdint>
#include <sstream>

#include "wire/indication_server.h"
#include "wire/printer.h"

namespace {

using dmi::ndr::RecordPrinter;
using u32 = std::uint32_t;

struct Reader final : dmi::wire::indication::IndicationManager {
    template <class... T>
    u32 Read(const DmiNodeAddress *sender, const T *...records) {
        std::ostringstream out;
        RecordPrinter printer(out);
        printer.Print(*sender);
        (printer.Print(*records), ...);
        return u32(out.str().size());
    }
    u32 DeliverEvent(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, DmiString *l, u32, DmiTimestamp *t,
                     DmiMultiRowData *r) override {
        return Read(s, l, t, r);
    }
    u32 ComponentAdded(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, DmiComponentInfo *i) override { return Read(s, i); }
    u32 ComponentDeleted(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, u32) override { return Read(s); }
    u32 LanguageAdded(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, u32, DmiString *l) override { return Read(s, l); }
    u32 LanguageDeleted(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, u32, DmiString *l) override { return Read(s, l); }
    u32 GroupAdded(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, u32, DmiGroupInfo *i) override { return Read(s, i); }
    u32 GroupDeleted(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, u32, u32) override { return Read(s); }
    u32 SubscriptionNotice(dmi::rpc::ServerCall &, u32, DmiNodeAddress *s, DmiBoolean, DmiRowData *r) override {
        return Read(s, r);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    static Reader reader;
    dmi::wire::indication::SetIndicationManager(&reader);
    const std::uint16_t opnum = data[0] & 7;
    const std::array<std::uint8_t, 4> label{std::uint8_t(data[0] & 8 ? 0x00 : 0x10), 0, 0, 0};
    dmi::rpc::ServerCall call(opnum, {data + 1, size - 1}, label, std::nullopt, "127.0.0.1", 0, 1 << 20);
    try {
        dmi::wire::indication::IndicationServerInterface()->stubs[opnum](call);
    } catch (const dmi::rpc::RpcException &) {
    }
    return 0;
}

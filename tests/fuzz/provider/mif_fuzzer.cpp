// MIF texts of any content: the reader must answer with errors or a component, and a
// component it accepts must read back the same after the writer has written it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "provider/mif_parser.h"
#include "provider/mif_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace dmi::provider;
    Limits limits;
    limits.mifBytes = 64 * 1024;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (MifKind kind : {MifKind::kComponent, MifKind::kGroups}) {
        MifResult parsed = ParseMif(text, kind, limits);
        if (!parsed.errors.empty()) continue;
        std::string written = kind == MifKind::kComponent ? WriteComponentMif(parsed.component)
                                                          : WriteStoredGroupsMif(parsed.component);
        MifResult again = ParseMif(written, kind, limits);
        if (!again.errors.empty() || again.component.groups.size() != parsed.component.groups.size()) std::abort();
        for (const auto &[id, group] : parsed.component.groups) {
            if (again.component.groups.at(id).rows != group.rows) std::abort();
        }
    }
    return 0;
}

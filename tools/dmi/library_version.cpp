#include "library_version.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "dmi/dmi.h"

namespace dmi::cli {
namespace {

// The loaded library's file with its links followed (libdmiclient.so.X.Y.Z), or "".
std::string LibraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&MipGetInfo), &info) == 0 || !info.dli_fname) return "";
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

} // namespace

std::string VersionText() {
    std::string text = "dmi " DMI_BROWSER_VERSION "\n";
    std::uint16_t major = 0, minor = 0;
    DmiProviderTable table{};
    if (MipGetInfo("DCE", &major, &minor, &table) == DMIERR_NO_ERROR)
        text += "library: DMI " + std::to_string(major) + "." + std::to_string(minor) + " over DCE";
    else
        text += "library: does not serve DCE";
    std::string file = LibraryFile();
    if (!file.empty()) text += ", " + file;
    return text;
}

} // namespace dmi::cli

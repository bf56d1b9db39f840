// Which library the browser runs on, for --version.
#pragma once

#include <string>

namespace dmi::cli {

// The browser's version, then the library's: the interface version it reports through
// MipGetInfo and the file the loader took it from.
std::string VersionText();

} // namespace dmi::cli

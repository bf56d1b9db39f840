// The address text: a network address followed, when there is an endpoint, by the endpoint
// in square brackets ("host[port]"). No escaping: a text whose parts hold no bracket reads
// back as exactly the parts it was written from.
#pragma once

#include "dmi/dmi.h"

namespace dmi::registration {

// Either part may be null or empty; without an endpoint no brackets are written. The text
// is allocated with BwAlloc and `dsc`; *text is null on failure.
DmiErrorStatus FormatAddressText(const char *networkAddress, const char *endpoint, char **text,
                                 DmiMemDsc dsc) noexcept;

// An absent part comes back as null, never as an empty text. The endpoint counts only when
// the first "]" after the first "[" ends the text and encloses something; otherwise the
// whole text is the network address.
DmiErrorStatus ParseAddressText(char **networkAddress, char **endpoint, const char *text,
                                DmiMemDsc dsc) noexcept;

} // namespace dmi::registration

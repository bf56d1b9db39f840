// dmi.hpp: the C++20 interface of dmiclient, in headers alone, over the exported C functions
// of dmi.h. See docs/cpp.md.
//
// - dmi::Session: one registration with a provider and every management call, each throwing
//   dmi::Error (the status and its name) when it fails;
// - replies owned and freed once, read through views whose strings point into them;
//   values as dmi::Value, a std::variant of the eight data types;
// - listings and table rows walked page by page through input ranges (dmi::Paged);
// - dmi::Listener, handlers per kind of indication, and dmi::Subscription, the provider's
//   subscription and filter rows for as long as it lives.
#pragma once

#include "dmi/cpp/error.hpp"
#include "dmi/cpp/listener.hpp"
#include "dmi/cpp/paging.hpp"
#include "dmi/cpp/records.hpp"
#include "dmi/cpp/session.hpp"
#include "dmi/cpp/subscription.hpp"
#include "dmi/cpp/values.hpp"

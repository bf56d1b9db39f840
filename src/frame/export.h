// Marks the definition of a function that the shared library exports with C linkage.
#pragma once

#define DMI_EXPORT extern "C" __attribute__((visibility("default")))

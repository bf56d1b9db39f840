/* The status table as a C99 program expands it. */
#include <dmi/dmi.h>

#include <stddef.h>

#include "status_table_c.h"

#define C_ENTRY(name, meaning) {name, #name, meaning},
static const StatusEntry kTable[] = {DMI_STATUS_TABLE(C_ENTRY)};

const StatusEntry *CStatusTable(size_t *count) {
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

/* The helpers of dmi_util.h, compiled as strict C99: every record type freed whole, shared
 * objects once (the leak and double-free checks of a sanitizer build judge it), and a name and a
 * meaning for every status. Exits non-zero on the first failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dmi/dmi_util.h"

static int failures = 0;

#define CHECK(condition)                                                   \
    do {                                                                   \
        if (!(condition)) {                                                \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* One malloc an object, as the library allocates them. */
static void *New(size_t size) {
    void *object = calloc(1, size);
    if (!object) abort();
    return object;
}

static DmiString *Text(const char *text) {
    DmiString *s = (DmiString *)New(sizeof *s);
    s->size = (DmiUnsigned)strlen(text);
    s->body = (char *)New(s->size + 1);
    memcpy(s->body, text, s->size);
    return s;
}

static void FreesEveryRecordTypeWithSharedObjects(void) {
    DmiString *shared = Text("shared");
    DmiEnumList *enums = (DmiEnumList *)New(sizeof *enums);
    DmiAttributeList *attributes = (DmiAttributeList *)New(sizeof *attributes);
    DmiMultiRowData *rows = (DmiMultiRowData *)New(sizeof *rows);
    DmiAttributeValues *keys = (DmiAttributeValues *)New(sizeof *keys);
    DmiTimestamp *date = (DmiTimestamp *)New(sizeof *date);
    DmiGroupList *groups = (DmiGroupList *)New(sizeof *groups);
    DmiIdList *ids = (DmiIdList *)New(sizeof *ids);
    DmiComponentList *components = (DmiComponentList *)New(sizeof *components);
    DmiClassNameList *classes = (DmiClassNameList *)New(sizeof *classes);
    DmiStringList *strings = (DmiStringList *)New(sizeof *strings);
    DmiFileTypeList *types = (DmiFileTypeList *)New(sizeof *types);
    DmiDataUnion *value = (DmiDataUnion *)New(sizeof *value);
    DmiNodeAddress *node = (DmiNodeAddress *)New(sizeof *node);

    /* Two attributes with one enumeration; one string for a name and a description. */
    enums->size = 2;
    enums->list = (DmiEnumInfo *)New(2 * sizeof *enums->list);
    enums->list[0].name = Text("on");
    enums->list[1].name = NULL;
    attributes->size = 2;
    attributes->list = (DmiAttributeInfo *)New(2 * sizeof *attributes->list);
    attributes->list[0].name = shared;
    attributes->list[0].description = shared;
    attributes->list[0].enumList = enums;
    attributes->list[1].name = Text("copy");
    attributes->list[1].enumList = enums;
    DmiFreeAttributeList(attributes);

    /* Rows sharing one key list; values of every kind that points, one date twice. */
    keys->size = 3;
    keys->list = (DmiAttributeData *)New(3 * sizeof *keys->list);
    keys->list[0].data.type = MIF_DISPLAYSTRING;
    keys->list[0].data.value.displayString = Text("k");
    keys->list[1].data.type = MIF_DATE;
    keys->list[1].data.value.date = date;
    keys->list[2].data.type = MIF_DATE;
    keys->list[2].data.value.date = date;
    rows->size = 2;
    rows->list = (DmiRowData *)New(2 * sizeof *rows->list);
    rows->list[0].className = Text("DMTF|X|001");
    rows->list[0].keyList = keys;
    rows->list[0].values = keys;
    rows->list[1].keyList = keys;
    DmiFreeMultiRowData(rows);

    groups->size = 1;
    groups->list = (DmiGroupInfo *)New(sizeof *groups->list);
    groups->list[0].name = Text("g");
    groups->list[0].className = Text("DMTF|G|001");
    ids->size = 2;
    ids->list = (DmiId *)New(2 * sizeof *ids->list);
    groups->list[0].keyList = ids;
    DmiFreeGroupList(groups);

    components->size = 2;
    components->list = (DmiComponentInfo *)New(2 * sizeof *components->list);
    components->list[0].name = Text("c");
    components->list[1].description = Text("d");
    DmiFreeComponentList(components);

    classes->size = 1;
    classes->list = (DmiClassNameInfo *)New(sizeof *classes->list);
    classes->list[0].className = Text("DMTF|C|001");
    DmiFreeClassNameList(classes);

    strings->size = 3;
    strings->list = (DmiString **)New(3 * sizeof *strings->list);
    strings->list[0] = Text("en|US|iso8859-1");
    strings->list[1] = strings->list[0];
    strings->list[2] = NULL;
    DmiFreeStringList(strings);

    types->size = 1;
    types->list = (DmiFileType *)New(sizeof *types->list);
    DmiFreeFileTypeList(types);

    value->type = MIF_OCTETSTRING;
    value->value.octetString = Text("\001\002");
    DmiFreeDataUnion(value);

    node->address = Text("host");
    node->transport = Text("ncacn_ip_tcp");
    DmiFreeNodeAddress(node);

    DmiFreeString(Text("alone"));
    DmiFreeAttributeList(NULL);
    DmiFreeMultiRowData(NULL);
}

/* Enough objects that the set of those reached grows many times. */
static void FreesALargeRecord(void) {
    const DmiUnsigned count = 20000;
    DmiUnsigned i;
    DmiStringList *strings = (DmiStringList *)New(sizeof *strings);
    strings->size = count;
    strings->list = (DmiString **)New(count * sizeof *strings->list);
    for (i = 0; i < count; ++i) strings->list[i] = i % 3 == 2 ? strings->list[i - 1] : Text("item");
    DmiFreeStringList(strings);
}

static void NamesEveryStatus(void) {
#define CHECK_NAMED(name, meaning)                                  \
    CHECK(DmiStatusName(name) != NULL && strcmp(DmiStatusName(name), #name) == 0); \
    CHECK(DmiStatusDescription(name) != NULL && strcmp(DmiStatusDescription(name), meaning) == 0);
    DMI_STATUS_TABLE(CHECK_NAMED)
#undef CHECK_NAMED
    CHECK(DmiStatusName((DmiErrorStatus)0x7777) == NULL);
    CHECK(DmiStatusDescription((DmiErrorStatus)0x7777) == NULL);
    CHECK(DmiSucceeded(DMIERR_NO_ERROR) && DmiSucceeded(DMIERR_DEFAULT_LANGUAGE_RETURNED));
    CHECK(!DmiSucceeded(DMIERR_ROW_NOT_FOUND));
}

static void TellsTheVersion(void) {
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d", DMICLIENT_VERSION_MAJOR, DMICLIENT_VERSION_MINOR, DMICLIENT_VERSION_PATCH);
    CHECK(strcmp(text, DMICLIENT_VERSION) == 0);
    CHECK(DMICLIENT_VERSION_NUMBER >= DMICLIENT_VERSION_OF(0, 1, 0));
}

int main(void) {
    FreesEveryRecordTypeWithSharedObjects();
    FreesALargeRecord();
    NamesEveryStatus();
    TellsTheVersion();
    return failures == 0 ? 0 : 1;
}

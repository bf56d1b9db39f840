/*
 * A management application in a page: register with a DMI service provider, list its
 * components, read an attribute, subscribe and receive an indication, unregister.
 *
 *   dmi-example [HOST[ENDPOINT]] [TRANSPORT]
 *
 * With no arguments it talks to the provider on this host over ncacn_ip_tcp, whose
 * endpoint the host's endpoint mapper supplies.
 */
#include <dmi/dmi.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static DmiString Str(const char *text) {
    DmiString s;
    s.size = (DmiUnsigned)strlen(text);
    s.body = (char *)text;
    return s;
}

static void PrintString(const DmiString *s) {
    if (s && s->body) printf("%.*s", (int)s->size, s->body);
}

static void FreeString(DmiString *s) {
    if (!s) return;
    free(s->body);
    free(s);
}

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static DmiId addedComponent = 0;

/* Runs on one of the library's listener threads; the records belong to the call. */
static DmiErrorStatus DMI_API OnComponentAdded(DmiUnsigned handle, DmiNodeAddress *sender,
                                               DmiComponentInfo *info) {
    (void)handle;
    printf("indication from ");
    PrintString(sender->address);
    printf(": component %u added: ", info->id);
    PrintString(info->name);
    printf("\n");
    pthread_mutex_lock(&lock);
    addedComponent = info->id;
    pthread_cond_signal(&arrived);
    pthread_mutex_unlock(&lock);
    return 0;
}

static int Fail(const char *call, DmiErrorStatus status) {
    fprintf(stderr, "%s failed: 0x%04X\n", call, status);
    return 1;
}

/* The provider's subscription table: the group of component 1 of that class. */
static DmiId SubscriptionGroup(DmiHandle handle) {
    DmiClassNameList *classes = NULL;
    DmiId found = 0;
    DmiUnsigned i;
    if (DmiListClassNames(handle, 0, 1, &classes) != 0 || !classes) return 0;
    for (i = 0; i < classes->size; i++) {
        DmiString *c = classes->list[i].className;
        if (c && c->size >= 29 && memcmp(c->body, "DMTF|SP Indication Subscription", 29) == 0)
            found = classes->list[i].id;
        FreeString(c);
    }
    free(classes->list);
    free(classes);
    return found;
}

static void Timestamp(DmiTimestamp *stamp, long fromNow) {
    char text[64];
    time_t t = time(NULL) + fromNow;
    struct tm utc;
    gmtime_r(&t, &utc);
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000+000", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    memset(stamp, ' ', sizeof *stamp);
    memcpy(stamp, text, 25);
}

static const char kMif[] =
    "Start Component\n"
    "  Name = \"Example Sensor\"\n"
    "  Language = \"en|US|iso8859-1\"\n"
    "  Start Group\n"
    "    Name = \"ComponentID\" Class = \"DMTF|ComponentID|001\" ID = 1\n"
    "    Start Attribute Name = \"Manufacturer\" ID = 1 Type = String(64) Value = \"Example\" End Attribute\n"
    "    Start Attribute Name = \"Product\" ID = 2 Type = String(64) Value = \"Sensor\" End Attribute\n"
    "  End Group\n"
    "End Component\n";

int main(int argc, char **argv) {
    DmiString address = Str(argc > 1 ? argv[1] : "127.0.0.1");
    DmiString rpc = Str("DCE");
    DmiString transport = Str(argc > 2 ? argv[2] : "ncacn_ip_tcp");
    DmiNodeAddress node;
    DmiHandle handle = NULL;
    DmiComponentList *components = NULL;
    DmiDataUnion *value = NULL;
    DmiIndicationCallbacks callbacks;
    DmiString *listener = NULL;
    DmiErrorStatus status;
    DmiUnsigned i;

    node.address = &address;
    node.rpc = &rpc;
    node.transport = &transport;

    status = DmiRemoteRegister(&handle, &node);
    if (status != 0) return Fail("DmiRemoteRegister", status);

    status = DmiListComponents(handle, DMI_FIRST, 0, 0, 0, 0, &components);
    if (status != 0) return Fail("DmiListComponents", status);
    for (i = 0; components && i < components->size; i++) {
        printf("component %u: ", components->list[i].id);
        PrintString(components->list[i].name);
        printf("\n");
        FreeString(components->list[i].name);
    }
    if (components) free(components->list);
    free(components);

    /* Group 1 of every component is its identity; attribute 2 is the product name. */
    status = DmiGetAttribute(handle, 1, 1, 2, NULL, &value);
    if (status != 0) return Fail("DmiGetAttribute", status);
    printf("provider product: ");
    if (value && value->type == MIF_DISPLAYSTRING) {
        PrintString(value->value.displayString);
        FreeString(value->value.displayString);
    }
    printf("\n");
    free(value);

    /* Indications: listen, subscribe with the listener's address, cause one, wait for it. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.DmiComponentAdded = OnComponentAdded;
    status = DmiStartDeliverIndications(0, &callbacks);
    if (status != 0) return Fail("DmiStartDeliverIndications", status);
    status = DmiGetSubscriptionAddress(0, &transport, &listener);
    if (status != 0) return Fail("DmiGetSubscriptionAddress", status);
    {
        DmiId group = SubscriptionGroup(handle);
        DmiString rpcType = Str("DCE");
        DmiTimestamp warning, expiry;
        DmiAttributeData row[7];
        DmiAttributeValues values;
        DmiRowData subscription;
        DmiFileDataInfo file;
        DmiString mif = Str(kMif);
        DmiFileDataList files;
        DmiStringList *errors = NULL;
        DmiId compId = 0;
        struct timespec until;

        Timestamp(&warning, 240);
        Timestamp(&expiry, 300);
        memset(row, 0, sizeof row);
        row[0].id = 1; row[0].data.type = MIF_DISPLAYSTRING; row[0].data.value.displayString = &rpcType;
        row[1].id = 2; row[1].data.type = MIF_DISPLAYSTRING; row[1].data.value.displayString = &transport;
        row[2].id = 3; row[2].data.type = MIF_DISPLAYSTRING; row[2].data.value.displayString = listener;
        row[3].id = 4; row[3].data.type = MIF_INTEGER; row[3].data.value.integer = (DmiInteger)getpid();
        row[4].id = 5; row[4].data.type = MIF_DATE; row[4].data.value.date = &warning;
        row[5].id = 6; row[5].data.type = MIF_DATE; row[5].data.value.date = &expiry;
        row[6].id = 7; row[6].data.type = MIF_INTEGER; row[6].data.value.integer = 3;
        values.size = 7;
        values.list = row;
        subscription.compId = 1;
        subscription.groupId = group;
        subscription.className = NULL;
        subscription.keyList = NULL;
        subscription.values = &values;
        status = DmiAddRow(handle, &subscription);
        if (status != 0) return Fail("DmiAddRow (subscribe)", status);

        file.fileType = DMI_MIF_FILE_DATA;
        file.fileData = &mif;
        files.size = 1;
        files.list = &file;
        status = DmiAddComponent(handle, &files, &compId, &errors);
        if (errors) {
            for (i = 0; i < errors->size; i++) FreeString(errors->list[i]);
            free(errors->list);
            free(errors);
        }
        if (status != 0) return Fail("DmiAddComponent", status);

        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 10;
        pthread_mutex_lock(&lock);
        while (addedComponent == 0 && pthread_cond_timedwait(&arrived, &lock, &until) == 0) {
        }
        pthread_mutex_unlock(&lock);
        if (addedComponent != compId) fprintf(stderr, "no indication for component %u\n", compId);

        DmiDeleteComponent(handle, compId);
        subscription.keyList = &values;
        values.size = 4; /* the subscription's keys */
        subscription.values = NULL;
        DmiDeleteRow(handle, &subscription);
        if (addedComponent != compId) return 1;
    }
    FreeString(listener);
    DmiStopDeliverIndications(0);

    status = DmiUnregister(handle);
    if (status != 0) return Fail("DmiUnregister", status);
    printf("done\n");
    return 0;
}

/*
 * A management application in a page: register with a DMI service provider, list its
 * components, read an attribute, subscribe and receive an indication, unregister.
 *
 *   dmi-example [HOST[ENDPOINT]] [TRANSPORT]
 *
 * With no arguments it talks to the provider on this host over ncacn_ip_tcp, whose
 * endpoint the host's endpoint mapper supplies.
 */
#define _POSIX_C_SOURCE 200112L

#include <dmi/dmi.h>
#include <dmi/dmi_util.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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
    const char *name = DmiStatusName(status);
    fprintf(stderr, "%s failed: %s (0x%04X): %s\n", call, name ? name : "unknown status", status,
            DmiStatusDescription(status) ? DmiStatusDescription(status) : "not a DMI status");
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
    }
    DmiFreeClassNameList(classes);
    return found;
}

/*
 * The address to subscribe with: the provider must be able to reach it. The listener listens
 * on every address of this station and DmiGetSubscriptionAddress reports one of them, the
 * first IPv4 one, as it cannot know which provider the address is for. The local address of
 * a socket connected to the provider's host (a UDP connect sends nothing) is on the interface
 * and of the family that this station's traffic to the provider takes; the endpoint is the
 * listener's. A local-socket address ("[name]", ncalrpc) is used as it is.
 */
static int StationAddress(const char *node, const DmiString *listener, char *out, size_t size) {
    char host[256], local[INET6_ADDRSTRLEN] = "";
    size_t hostLength = strcspn(node, "[");
    const char *endpoint = memchr(listener->body, '[', listener->size);
    struct addrinfo hints, *list = NULL, *ai;
    if (!endpoint || hostLength >= sizeof host) return -1;
    if (endpoint == listener->body) {
        snprintf(out, size, "%.*s", (int)listener->size, listener->body);
        return 0;
    }
    memcpy(host, node, hostLength);
    host[hostLength] = '\0';
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(hostLength ? host : "127.0.0.1", "1", &hints, &list) != 0) return -1;
    for (ai = list; ai && !local[0]; ai = ai->ai_next) {
        struct sockaddr_storage self;
        socklen_t length = sizeof self;
        int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
            getsockname(fd, (struct sockaddr *)&self, &length) == 0) {
            if (self.ss_family == AF_INET)
                inet_ntop(AF_INET, &((struct sockaddr_in *)&self)->sin_addr, local, sizeof local);
            else
                inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&self)->sin6_addr, local, sizeof local);
        }
        close(fd);
    }
    freeaddrinfo(list);
    if (!local[0]) return -1;
    snprintf(out, size, "%s%.*s", local, (int)(listener->size - (DmiUnsigned)(endpoint - listener->body)), endpoint);
    return 0;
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
    char station[INET6_ADDRSTRLEN + 64];
    DmiString stationAddress;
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
    }
    DmiFreeComponentList(components);

    /* Group 1 of every component is its identity; attribute 2 is the product name. */
    status = DmiGetAttribute(handle, 1, 1, 2, NULL, &value);
    if (status != 0) return Fail("DmiGetAttribute", status);
    printf("provider product: ");
    if (value && value->type == MIF_DISPLAYSTRING) PrintString(value->value.displayString);
    printf("\n");
    DmiFreeDataUnion(value);

    /* Indications: listen, subscribe with the address the provider reaches the listener at,
     * cause one, wait for it. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.DmiComponentAdded = OnComponentAdded;
    status = DmiStartDeliverIndications(0, &callbacks);
    if (status != 0) return Fail("DmiStartDeliverIndications", status);
    status = DmiGetSubscriptionAddress(0, &transport, &listener);
    if (status != 0) return Fail("DmiGetSubscriptionAddress", status);
    if (StationAddress(address.body, listener, station, sizeof station) != 0) {
        fprintf(stderr, "no address of this station reaches %s\n", address.body);
        return 1;
    }
    stationAddress = Str(station);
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
        row[2].id = 3; row[2].data.type = MIF_DISPLAYSTRING; row[2].data.value.displayString = &stationAddress;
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
        DmiFreeStringList(errors);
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
        status = DmiDeleteRow(handle, &subscription);
        if (status != 0) fprintf(stderr, "the subscription is left at the provider: 0x%04X\n", status);
        if (addedComponent != compId) return 1;
    }
    DmiFreeString(listener);
    DmiStopDeliverIndications(0);

    status = DmiUnregister(handle);
    if (status != 0) return Fail("DmiUnregister", status);
    printf("done\n");
    return 0;
}

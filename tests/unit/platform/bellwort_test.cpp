#include "platform/bellwort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/allocation.h"

namespace dmi::platform {
namespace {

struct AllocationSwitchReset {
    ~AllocationSwitchReset() {
        FailAllocationAfter(-1);
        FailAllAllocations(false);
    }
};

TEST(BwList, NodesKeepTheirAddressAndWalkOnceEach) {
    BwList *list = BwListCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(BwListFirst(list, nullptr), nullptr);

    std::vector<void *> nodes;
    for (int i = 0; i < 100; ++i) {
        DmiErrorStatus status = 99;
        void *node = BwListAdd(16, list, &status);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(node) % alignof(std::max_align_t), 0u);
        std::memset(node, i, 16);
        nodes.push_back(node);
    }
    // Remove every third node; the others keep their address and their data.
    for (int i = 0; i < 100; i += 3) BwListRemove(nodes[i], list);

    std::set<void *> walked;
    for (void *n = BwListFirst(list, nullptr); n; n = BwListNext(n, list, nullptr))
        EXPECT_TRUE(walked.insert(n).second) << "a node came twice";
    std::set<void *> expected;
    for (int i = 0; i < 100; ++i)
        if (i % 3 != 0) {
            expected.insert(nodes[i]);
            EXPECT_EQ(static_cast<unsigned char *>(nodes[i])[15], i);
        }
    EXPECT_EQ(walked, expected);

    while (void *n = BwListFirst(list, nullptr)) BwListRemove(n, list);
    BwListDestroy(list);
}

TEST(BwList, ForeignAndNullArgumentsChangeNothing) {
    BwList *a = BwListCreate();
    BwList *b = BwListCreate();
    void *nodeOfA = BwListAdd(8, a, nullptr);
    BwListRemove(nodeOfA, b);
    BwListRemove(nullptr, a);
    EXPECT_EQ(BwListNext(nodeOfA, b, nullptr), nullptr);
    EXPECT_EQ(BwListFirst(a, nullptr), nodeOfA);
    EXPECT_EQ(BwListFirst(nullptr, nullptr), nullptr);
    DmiErrorStatus status = 0;
    EXPECT_EQ(BwListAdd(8, nullptr, &status), nullptr);
    EXPECT_NE(status, 0u);

    BwListDestroy(a); // not empty: left alone
    EXPECT_EQ(BwListFirst(a, nullptr), nodeOfA);
    BwListRemove(nodeOfA, a);
    BwListDestroy(a);
    BwListDestroy(b);
}

TEST(BwList, FailedAllocationsReportStatusAndNull) {
    AllocationSwitchReset reset;
    FailAllocationAfter(0);
    EXPECT_EQ(BwListCreate(), nullptr);

    BwList *list = BwListCreate();
    ASSERT_NE(list, nullptr);
    FailAllocationAfter(0);
    DmiErrorStatus status = 0;
    EXPECT_EQ(BwListAdd(8, list, &status), nullptr);
    EXPECT_EQ(status, kBwOutOfMemory);
    EXPECT_EQ(BwListFirst(list, nullptr), nullptr);
    BwListDestroy(list);
}

TEST(BwStrings, StringCopiesTextWithTerminator) {
    DmiMemDsc dsc = BwMemDescriptor(nullptr);
    EXPECT_NE(dsc, nullptr);
    DmiErrorStatus status = 99;
    DmiString *s = BwStringNew("ncacn_ip_tcp", dsc, &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(s->size, 12u);
    EXPECT_STREQ(s->body, "ncacn_ip_tcp");
    BwStringFree(s, dsc);

    DmiString *empty = BwStringNew("", nullptr, &status);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_STREQ(empty->body, "");
    // The null descriptor is the application's memory: plain free() releases it.
    std::free(empty->body);
    std::free(empty);
}

TEST(BwStrings, EveryAllocationFailureLeavesNothingBehind) {
    AllocationSwitchReset reset;
    // Each record is built from several allocations; failing each one in turn must give
    // null, a non-zero status and (checked by the leak sanitizer) nothing left allocated.
    for (int failAt = 0; failAt < 8; ++failAt) {
        DmiErrorStatus status = 0;
        FailAllocationAfter(failAt);
        DmiNodeAddress *node = BwNodeAddressNew("host[135]", "DCE", "ncacn_ip_tcp", nullptr, &status);
        FailAllocationAfter(-1);
        if (failAt < 7) {
            EXPECT_EQ(node, nullptr) << failAt;
            EXPECT_EQ(status, kBwOutOfMemory) << failAt;
        } else {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(status, 0u);
            EXPECT_STREQ(node->address->body, "host[135]");
            EXPECT_STREQ(node->rpc->body, "DCE");
            EXPECT_STREQ(node->transport->body, "ncacn_ip_tcp");
            BwNodeAddressFree(node, nullptr);
        }
    }
    for (int failAt = 0; failAt < 2; ++failAt) {
        DmiErrorStatus status = 0;
        FailAllocationAfter(failAt);
        EXPECT_EQ(BwStringListNew(3, nullptr, &status), nullptr);
        EXPECT_EQ(status, kBwOutOfMemory);
    }
}

TEST(BwStrings, StringListFreesPartlyFilledList) {
    DmiErrorStatus status = 99;
    DmiStringList *list = BwStringListNew(3, nullptr, &status);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(list->size, 3u);
    for (DmiUnsigned i = 0; i < 3; ++i) EXPECT_EQ(list->list[i], nullptr);
    list->list[0] = BwStringNew("ncalrpc", nullptr, &status);
    BwStringListFree(list, nullptr);

    DmiStringList *none = BwStringListNew(0, nullptr, &status);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->size, 0u);
    BwStringListFree(none, nullptr);
}

} // namespace
} // namespace dmi::platform

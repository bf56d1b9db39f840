#include "entry/lifetime.h"

#include <gtest/gtest.h>

#include <vector>

#include "dmi/dmi.h"
#include "frame/library_lock.h"
#include "platform/allocation.h"
#include "registration/registration_table.h"

namespace dmi::entry {
namespace {

using frame::LibraryLock;
using frame::ExclusiveHold;
using frame::TheLibraryLock;

struct RuntimeCall {
    std::uint32_t reason;
    bool lockExisted;
    bool tableExisted;
};

std::vector<RuntimeCall> runtimeCalls;
std::int32_t runtimeResult = 1;

std::int32_t RecordingRuntime(void *, std::uint32_t reason, void *) {
    runtimeCalls.push_back({reason, TheLibraryLock().mutex != nullptr,
                            registration::RegistrationTable() != nullptr});
    return runtimeResult;
}

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ProcessAttachCount(), 0) << "a test left the library attached";
        runtimeCalls.clear();
        runtimeResult = 1;
        SetRuntimeRoutine(&RecordingRuntime);
    }
    void TearDown() override {
        platform::FailAllocationAfter(-1);
        while (ProcessAttachCount() > 0) CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        SetRuntimeRoutine(nullptr);
    }
    static bool Detached() {
        const LibraryLock &lock = TheLibraryLock();
        return lock.mutex == nullptr && lock.noReaders == nullptr && lock.readers() == 0 &&
               registration::RegistrationTable() == nullptr;
    }
};

TEST_F(LifetimeTest, AttachRunsTheRuntimeFirstAndDetachRunsItLast) {
    runtimeResult = 7;
    EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 7);
    EXPECT_NE(TheLibraryLock().mutex, nullptr);
    EXPECT_NE(TheLibraryLock().noReaders, nullptr);
    ASSERT_NE(registration::RegistrationTable(), nullptr);
    EXPECT_EQ(platform::BwListFirst(registration::RegistrationTable(), nullptr), nullptr);

    EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr), 7);
    EXPECT_TRUE(Detached());
    ASSERT_EQ(runtimeCalls.size(), 2u);
    EXPECT_EQ(runtimeCalls[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_FALSE(runtimeCalls[0].lockExisted);
    EXPECT_EQ(runtimeCalls[1].reason, DLL_PROCESS_DETACH);
    EXPECT_FALSE(runtimeCalls[1].lockExisted);
    EXPECT_FALSE(runtimeCalls[1].tableExisted);
}

TEST_F(LifetimeTest, ThreadNoticesAndUnknownReasonsLeaveEverythingAsItWas) {
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    platform::BwList *table = registration::RegistrationTable();
    platform::KernelMutex *mutex = TheLibraryLock().mutex;
    runtimeCalls.clear();

    struct Case {
        std::uint32_t reason;
        std::int32_t runtimeSays;
        std::int32_t expected;
        bool runtimeCalled;
    };
    for (const Case &c : {Case{DLL_THREAD_ATTACH, 0, 0, true}, Case{DLL_THREAD_DETACH, 9, 9, true},
                          Case{4, 0, 1, false}, Case{0xFFFFFFFFu, 0, 1, false}}) {
        runtimeCalls.clear();
        runtimeResult = c.runtimeSays;
        EXPECT_EQ(CliDceDmiMain(nullptr, c.reason, nullptr), c.expected) << c.reason;
        EXPECT_EQ(runtimeCalls.size(), c.runtimeCalled ? 1u : 0u) << c.reason;
        EXPECT_EQ(registration::RegistrationTable(), table);
        EXPECT_EQ(TheLibraryLock().mutex, mutex);
    }
}

TEST_F(LifetimeTest, RefusedAttachesMakeNothingOrKeepOnlyTheLock) {
    struct Case {
        const char *what;
        bool runtimeRefuses;
        int failAllocation; // -1: none
        bool lockStays;
    };
    const Case cases[] = {
        {"runtime refuses", true, -1, false},
        {"mutex can't be made", false, 0, false},
        {"event can't be made", false, 1, false},
        {"no list for the table", false, 2, true},
    };
    for (const Case &c : cases) {
        runtimeResult = c.runtimeRefuses ? 0 : 1;
        platform::FailAllocationAfter(c.failAllocation);
        EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 0) << c.what;
        platform::FailAllocationAfter(-1);
        EXPECT_EQ(registration::RegistrationTable(), nullptr) << c.what;
        EXPECT_EQ(TheLibraryLock().mutex != nullptr, c.lockStays) << c.what;
        EXPECT_EQ(TheLibraryLock().noReaders != nullptr, c.lockStays) << c.what;
        EXPECT_EQ(ProcessAttachCount(), 0) << c.what;

        runtimeResult = 1;
        EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1) << c.what;
        EXPECT_TRUE(Detached()) << c.what;
    }
}

TEST_F(LifetimeTest, DetachEmptiesTheTableOfOpenRegistrations) {
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    {
        ExclusiveHold hold;
        for (int i = 0; i < 3; ++i) {
            auto *record = static_cast<registration::DmiRegistration *>(
                platform::BwListAdd(sizeof(registration::DmiRegistration),
                                    registration::RegistrationTable(), nullptr));
            ASSERT_NE(record, nullptr);
            record->providerHandle = 100 + i;
        }
    }
    EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_TRUE(Detached()); // the leak sanitizer sees any record left behind
}

TEST_F(LifetimeTest, AnApplicationsOwnAttachNestsInsideTheLoaders) {
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1); // the loader's
    platform::BwList *table = registration::RegistrationTable();
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1); // the application's
    EXPECT_EQ(registration::RegistrationTable(), table) << "attached twice";
    EXPECT_EQ(ProcessAttachCount(), 2);

    EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(registration::RegistrationTable(), table) << "the loader's attach still holds";
    EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_TRUE(Detached());
    EXPECT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1) << "detach is always accepted";
    EXPECT_TRUE(Detached());
}

TEST_F(LifetimeTest, AttachAfterARefusedOneReusesTheLockLeftBehind) {
    platform::FailAllocationAfter(2);
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 0);
    platform::KernelMutex *mutex = TheLibraryLock().mutex;
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(TheLibraryLock().mutex, mutex);
    EXPECT_NE(registration::RegistrationTable(), nullptr);
}

} // namespace
} // namespace dmi::entry

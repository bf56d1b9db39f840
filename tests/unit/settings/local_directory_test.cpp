// Which local folder a process defaults to, against a fake system folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

namespace fs = std::filesystem;

// A variable set or removed for one test, put back after.
class ScopedVariable {
public:
    // A null value removes the variable for the object's lifetime.
    ScopedVariable(const char *name, const char *value) : name_(name) {
        // Copied, because setenv and unsetenv may invalidate the text getenv points to.
        if (const char *old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty optional means the variable was not set, so it is removed again rather than left as
    // an empty string.
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Not copied: the name must outlive this object, as a string literal does.
    const char *name_;
    std::optional<std::string> old_;
};

class LocalDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folders.
        root_ = fs::path(::testing::TempDir()) / ("dmi-local-dir-" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
    // Built before SetUp and destroyed after TearDown, so the environment of the test run cannot
    // sway a result.
    ScopedVariable noLocalDir_{"DMI_RPC_LOCAL_DIR", nullptr};
    ScopedVariable runtimeDir_{"XDG_RUNTIME_DIR", "/run/user/4242"};
};

TEST_F(LocalDirectoryTest, SystemFolderWhenUsableElseTheUsersOwn) {
    const fs::path folder = root_ / "system", file = root_ / "a-file", missing = root_ / "missing";
    fs::create_directory(folder);
    std::ofstream(file) << "not a folder";
    EXPECT_EQ(DefaultLocalDirectory(folder), folder.string());
    EXPECT_EQ(DefaultLocalDirectory(missing), "/run/user/4242/dmi-rpc");
    EXPECT_EQ(DefaultLocalDirectory(file), "/run/user/4242/dmi-rpc");
    // Hides the fixture's value until the test ends, leaving the per-user folder: user id 1000
    // gives /tmp/dmi-rpc-1000.
    ScopedVariable noRuntimeDir("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(DefaultLocalDirectory(missing), "/tmp/dmi-rpc-" + std::to_string(::getuid()));
}

TEST_F(LocalDirectoryTest, FolderOnlyReadableIsNotUsable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may make sockets in any folder";
    const fs::path folder = root_ / "read-only";
    fs::create_directory(folder);
    // Without write permission no socket can be created inside, though the folder exists and can
    // be listed.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(DefaultLocalDirectory(folder), "/run/user/4242/dmi-rpc");
}

TEST_F(LocalDirectoryTest, DaemonTakesTheNamedFolderThenTheVariableThenMakesTheSystemOne) {
    const fs::path system = root_ / "run-dmi-rpc";
    EXPECT_EQ(DaemonLocalDirectory("/named", system), "/named");
    {
        ScopedVariable variable("DMI_RPC_LOCAL_DIR", "/from-variable");
        EXPECT_EQ(DaemonLocalDirectory("", system), "/from-variable");
    }
    // Neither call above may create the folder, or the root case below would not show that the
    // daemon makes it.
    EXPECT_FALSE(fs::exists(system));
    if (::geteuid() != 0) {
        EXPECT_EQ(DaemonLocalDirectory("", system), "/run/user/4242/dmi-rpc");
        return;
    }
    ASSERT_EQ(DaemonLocalDirectory("", system), system.string());
    struct stat st{};
    ASSERT_EQ(::stat(system.c_str(), &st), 0);
    // The mask drops the file type bits; 01777 lets everyone create entries, while the sticky bit
    // stops users removing each other's.
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "every local user makes its listener's socket there";
}

} // namespace
} // namespace dmi::rpc

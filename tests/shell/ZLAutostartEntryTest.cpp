#include "shell/ZLAutostartEntry.h"

#include "app/ZLStorageTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ZLTest;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace

TEST(ZLAutostartEntry, OnWritesTheEntryOffRemovesItAndTheResultFollowsTheFile)
{
    TempDir temp;
    const fs::path folder = temp.path() / "config" / "autostart";
    ZLAutostartEntry entry(folder, "/usr/bin/zolan");
    std::string error;

    EXPECT_FALSE(entry.isInstalled());
    // Turning off what is off is not an error.
    EXPECT_FALSE(entry.set(false, error));
    EXPECT_EQ(error, "");

    // The folder is made when missing.
    EXPECT_TRUE(entry.set(true, error)) << error;
    EXPECT_EQ(entry.path(), folder / "org.zolan.Messenger.desktop");
    const std::string text = readFile(entry.path());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/bin/zolan\n"), std::string::npos);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // Written through a temporary file that does not stay behind.
    EXPECT_EQ(fileNames(folder), (std::vector<std::string> { "org.zolan.Messenger.desktop" }));

    // On again replaces it whole.
    writeFile(entry.path(), "stale");
    EXPECT_TRUE(entry.set(true, error));
    EXPECT_EQ(readFile(entry.path()), text);

    EXPECT_FALSE(entry.set(false, error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(entry.path()));
    EXPECT_TRUE(fileNames(folder).empty());
}

// A failed write reports the error and leaves launching at login off.
TEST(ZLAutostartEntry, FailuresLeaveItOffWithAReason)
{
    TempDir temp;
    std::string error;

    // A file stands where the autostart folder should be.
    writeFile(temp.path() / "autostart", "not a folder");
    ZLAutostartEntry blocked(temp.path() / "autostart", "/usr/bin/zolan");
    EXPECT_FALSE(blocked.set(true, error));
    EXPECT_NE(error.find("autostart folder"), std::string::npos) << error;

    // A folder stands where the entry should be: nothing replaces it, and
    // "off" cannot remove it either.
    const fs::path folder = temp.path() / "taken";
    fs::create_directories(folder / "org.zolan.Messenger.desktop" / "inside");
    ZLAutostartEntry taken(folder, "/usr/bin/zolan");
    error.clear();
    EXPECT_FALSE(taken.set(true, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(fileNames(folder), (std::vector<std::string> { "org.zolan.Messenger.desktop" }));
    error.clear();
    EXPECT_FALSE(taken.set(false, error));
    EXPECT_NE(error.find("cannot remove"), std::string::npos) << error;

    // A read-only folder (root writes anyway, so only as a user).
    if (::geteuid() != 0) {
        const fs::path readOnly = temp.path() / "read-only";
        fs::create_directories(readOnly);
        fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
        ZLAutostartEntry denied(readOnly, "/usr/bin/zolan");
        error.clear();
        EXPECT_FALSE(denied.set(true, error));
        EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
        EXPECT_TRUE(fileNames(readOnly).empty());
    }
}

TEST(ZLAutostartEntry, FolderAndExecQuoting)
{
    struct Case
    {
        const char* xdgConfigHome;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        { "/tmp/cfg", "/home/ada", "/tmp/cfg/autostart" },
        { nullptr, "/home/ada", "/home/ada/.config/autostart" },
        { "", "/home/ada", "/home/ada/.config/autostart" },
        // A relative value is invalid and must be ignored.
        { "relative/cfg", "/home/ada", "/home/ada/.config/autostart" },
    };
    for (const auto& c : cases) {
        ScopedEnv config("XDG_CONFIG_HOME", c.xdgConfigHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(ZLAutostartEntry::defaultFolder(), fs::path(c.expected)) << (c.xdgConfigHome ? c.xdgConfigHome : "");
    }

    {
        // The first-start hook writes to the default folder.
        TempDir temp;
        ScopedEnv config("XDG_CONFIG_HOME", temp.path().c_str());
        auto hook = ZLAutostartEntry::settingHook("/usr/bin/zolan");
        EXPECT_TRUE(hook(true));
        EXPECT_TRUE(fs::is_regular_file(temp.path() / "autostart" / "org.zolan.Messenger.desktop"));
        EXPECT_FALSE(hook(false));
        EXPECT_FALSE(fs::exists(temp.path() / "autostart" / "org.zolan.Messenger.desktop"));
    }

    const std::pair<const char*, const char*> execs[] = {
        { "/usr/bin/zolan", "Exec=/usr/bin/zolan\n" },
        { "/opt/my apps/zolan", "Exec=\"/opt/my apps/zolan\"\n" },
        // Inside quotes " ` $ \ are escaped, and the file format doubles the
        // backslash once more.
        { "/opt/$x/zo\"lan", "Exec=\"/opt/\\\\$x/zo\\\\\"lan\"\n" },
    };
    for (const auto& [executable, line] : execs) {
        ZLAutostartEntry entry("/tmp", executable);
        EXPECT_NE(entry.contents().find(line), std::string::npos) << entry.contents();
    }
}

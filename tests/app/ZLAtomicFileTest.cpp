// The one writer of whole files: replaced or kept, private from the first
// byte, nothing left behind when it fails.

#include "storage/ZLAtomicFile.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts one level deep. The iterator leaves out dot and dot-dot but does list hidden files, so a
// leftover temporary file counts whatever its name.
std::size_t entriesIn(const fs::path& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

} // namespace

TEST(ZLAtomicFile, ReplacesOrKeepsAndLeavesNoTemporaryFile)
{
    struct Case
    {
        const char* name;
        bool existsBefore;
        ZLAtomicFile::Existing existing;
        ZLAtomicFile::Outcome outcome;
        const char* after;
    };
    const Case cases[] = {
        { "new file", false, ZLAtomicFile::Existing::Keep, ZLAtomicFile::Outcome::Written, "new" },
        { "replaced", true, ZLAtomicFile::Existing::Replace, ZLAtomicFile::Outcome::Written, "new" },
        { "kept", true, ZLAtomicFile::Existing::Keep, ZLAtomicFile::Outcome::AlreadyExists, "old" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The process id keeps two test runs at the same time out of each other's folder. Removing
        // the folder first clears what an aborted run with the same id may have left.
        const fs::path folder = fs::temp_directory_path() / ("zolan-atomic-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path target = folder / "file";
        // The unnamed stream is closed at the end of its statement, so the old text is in the file
        // before write() looks at it.
        if (c.existsBefore) {
            std::ofstream(target) << "old";
        }
        std::string error;
        EXPECT_EQ(ZLAtomicFile::write(target, "new", 0600, c.existing, error), c.outcome) << error;
        EXPECT_EQ(contents(target), c.after);
        EXPECT_EQ(entriesIn(folder), 1u) << "a temporary file was left behind";
        // The mode is checked just where write() made the file. The kept file was created by the
        // stream above and has the mode the umask gave it, not 0600.
        if (c.outcome == ZLAtomicFile::Outcome::AlreadyExists) {
            EXPECT_NE(error.find("exists already"), std::string::npos) << error;
        } else {
            struct stat info
            {
            };
            ASSERT_EQ(::stat(target.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        fs::remove_all(folder);
    }
}

TEST(ZLAtomicFile, AMissingFolderFailsWithTheReason)
{
    // Two folder levels are missing, so the write has to fail at its first step, before any target
    // can appear.
    const fs::path target = fs::temp_directory_path() / "zolan-atomic-missing" / "nowhere" / "file";
    std::string error;
    EXPECT_FALSE(ZLAtomicFile::write(target, "text", 0644, error));
    EXPECT_NE(error.find("cannot create a temporary file"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(target));
}

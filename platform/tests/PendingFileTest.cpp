// A file that gets its name only once it is complete: the folder shows it under no name while it
// is written, so that a process that ends before leaves nothing behind; and the same on a file
// system without unnamed files, where the named temporary file goes on every path but a kill.
#include "platform/PendingFile.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"
#include "platform/tests/FolderSyncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::PendingFile;

namespace {

class PendingFileTest : public ::testing::TestWithParam<bool> {
protected:
    PendingFileTest()
    {
        char name[] = "/tmp/ppb-pending-file-XXXXXX";
        m_folder = ::mkdtemp(name);
        PendingFile::makeNamedFilesOnly(namedOnly());
    }
    ~PendingFileTest() override
    {
        PendingFile::makeNamedFilesOnly(false);
        fs::remove_all(m_folder);
    }

    bool namedOnly() const { return GetParam(); }
    std::string path(const std::string& name) const { return m_folder + "/" + name; }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static void write(const PendingFile& file, const std::string& text)
    {
        ASSERT_TRUE(platform::writeFile(file.descriptor(), text.data(), text.size()));
    }

    static std::string read(const std::string& file)
    {
        std::ifstream input(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    }

    std::string m_folder;
};

bool isTemporaryNameOf(const std::string& entry, const std::string& name)
{
    return entry.rfind("." + name + ".", 0) == 0 && entry.size() == name.size() + 10;
}

}  // namespace

// Until the rename an earlier file stays as it was; a link in the file's place is replaced, and
// the file it pointed to is left alone.
TEST_P(PendingFileTest, TakesItsNameOnlyWhenCompleteAndReplacesWhatStoodThere)
{
    std::ofstream(path("outside.pb")) << "outside";
    fs::create_symlink(path("outside.pb"), path("linked.pb"));
    std::ofstream(path("result.pb")) << "earlier";
    for (const std::string name : {"result.pb", "linked.pb", "new.pb"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> before = entries();
        PendingFile file;
        ASSERT_TRUE(file.create(path(name)));
        write(file, "complete " + name);
        std::vector<std::string> during = entries();
        if (namedOnly()) {
            ASSERT_EQ(during.size(), before.size() + 1);
            EXPECT_EQ(std::count_if(during.begin(), during.end(),
                                    [&](const std::string& entry) { return isTemporaryNameOf(entry, name); }),
                      1);
        } else {
            EXPECT_EQ(during, before);
            EXPECT_TRUE(file.temporaryPath().empty());
        }
        ASSERT_TRUE(file.close());
        EXPECT_TRUE(isTemporaryNameOf(fs::path(file.temporaryPath()).filename().string(), name));
        EXPECT_TRUE(file.rename());
        EXPECT_TRUE(file.temporaryPath().empty());
        EXPECT_FALSE(fs::is_symlink(path(name)));
        EXPECT_EQ(read(path(name)), "complete " + name);
    }
    EXPECT_EQ(read(path("outside.pb")), "outside");
    EXPECT_EQ(entries(), (std::vector<std::string>{"linked.pb", "new.pb", "outside.pb", "result.pb"}));

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat(path("new.pb").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// Once renamed, the name is synced with its folder, so that a power loss cannot take it back; a
// folder that cannot be synced fails the rename and says why, the whole file left under its name.
TEST_P(PendingFileTest, TheNameIsSyncedWithItsFolderOrTheRenameFails)
{
    FolderSyncs syncs;
    PendingFile file;
    ASSERT_TRUE(file.create(path("result.pb")));
    write(file, "complete");
    ASSERT_TRUE(file.close());
    EXPECT_TRUE(syncs.folders().empty());
    ASSERT_TRUE(file.rename());
    EXPECT_FALSE(file.folderSyncFailed());
    EXPECT_EQ(syncs.folders(), std::vector<std::string>{m_folder});

    syncs.failWith(EIO);
    ASSERT_TRUE(file.create(path("result.pb")));
    write(file, "not synced");
    ASSERT_TRUE(file.close());
    EXPECT_FALSE(file.rename());
    EXPECT_EQ(platform::lastError(), static_cast<std::uint32_t>(EIO));
    EXPECT_TRUE(file.folderSyncFailed());
    EXPECT_EQ(entries(), std::vector<std::string>{"result.pb"});
}

TEST_P(PendingFileTest, LeavesNothingWhenDiscardedOrWhenItCannotBeMade)
{
    std::ofstream(path("result.pb")) << "earlier";
    {
        PendingFile file;
        ASSERT_TRUE(file.create(path("result.pb")));
        write(file, "never named");
    }
    PendingFile closed;
    ASSERT_TRUE(closed.create(path("result.pb")));
    ASSERT_TRUE(closed.close());
    closed.discard();
    EXPECT_EQ(entries(), std::vector<std::string>{"result.pb"});
    EXPECT_EQ(read(path("result.pb")), "earlier");

    PendingFile missing;
    EXPECT_FALSE(missing.create(path("no such folder/result.pb")));
    EXPECT_EQ(platform::lastError(), static_cast<std::uint32_t>(ENOENT));
    EXPECT_FALSE(missing.close());
    EXPECT_FALSE(missing.rename());
}

// SIGTERM before the file is complete: the program's forced stop removes a named temporary file.
// A kill leaves an unnamed file nowhere; a named one stays, which no process can prevent.
TEST_P(PendingFileTest, AStoppedOrKilledProcessLeavesNoNamedFileWhereItCan)
{
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            platform::watchStopSignals(nullptr, 10, std::chrono::milliseconds(50));
            PendingFile file;
            if (!file.create(path("result.pb")))
                std::_Exit(2);
            ::kill(::getpid(), SIGTERM);
            for (;;)
                ::pause();
        },
        ::testing::ExitedWithCode(10), "");
    EXPECT_EQ(entries(), std::vector<std::string>{});

    EXPECT_EXIT(
        {
            PendingFile file;
            if (!file.create(path("result.pb")))
                std::_Exit(2);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(entries().size(), namedOnly() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, PendingFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "NamedTemporaryFile" : "Unnamed";
                         });

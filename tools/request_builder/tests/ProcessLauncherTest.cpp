// The launcher reports how a child ended, where its output went, and its peak memory.
#include "tools/request_builder/ProcessLauncher.h"

#include "ProtonPencilBeam/tests/TestFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

namespace {

using process_launcher::launch;

TEST(ProcessLauncher, ReportsExitCodeSignalAndOutput)
{
    TestFolder folder;
    const auto exited = launch({"sh", "-c", "echo to-stdout; echo to-stderr >&2; exit 3"}, folder / "log.txt");
    EXPECT_EQ(exited.exitCode, 3);
    EXPECT_EQ(exited.signal, 0);
    EXPECT_GT(exited.seconds, 0.0);
    EXPECT_EQ(readFile(folder / "log.txt"), "to-stdout\nto-stderr\n");

    const auto killed = launch({"sh", "-c", "kill -TERM $$"}, "");
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(ProcessLauncher, PeakMemoryIsTheChildsOwn)
{
    // dd fills one 64 MiB block: its resident set passes 64 MiB, ours stays where it was.
    const auto outcome = launch({"dd", "if=/dev/zero", "of=/dev/null", "bs=64M", "count=1", "status=none"}, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_GE(outcome.peakRssKb, 64L * 1024);
    EXPECT_LT(outcome.peakRssKb, 256L * 1024);
}

TEST(ProcessLauncher, AProgramThatCannotStartIsAnError)
{
    TestFolder folder;
    EXPECT_THROW(launch({folder / "no-such-program"}, ""), std::runtime_error);
    EXPECT_THROW(launch({"true"}, folder / "no-folder/log.txt"), std::runtime_error);
    EXPECT_THROW(launch({}, ""), std::runtime_error);
}

}  // namespace

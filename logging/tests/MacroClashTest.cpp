// Some platform headers define DEBUG and ERROR as macros; the public headers must still compile.
#define DEBUG 1
#define ERROR 0
#include "logging/Logger.h"
#include "logging/LoggerRegistry.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(LogLevelHeaders, CompileWhereDebugAndErrorAreMacros)
{
    EXPECT_EQ(DEBUG, 1);
    EXPECT_EQ(ERROR, 0);
    EXPECT_STREQ(Tracelet::LEVEL_NAMES[Tracelet::INFO], "INFO");
    EXPECT_EQ(Tracelet::levelName(1), "DEBUG");
    EXPECT_EQ(Tracelet::levelName(4), "ERROR");
}

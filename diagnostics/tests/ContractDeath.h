#pragma once
// A contract report goes to the "ASSERT LOGGER" handlers; the logger.config that the build puts
// beside the test programs (ppb_console_logger_config) sends it to the console, that is standard
// output. A death test only sees standard error, so the dying child sends its standard output
// there first. Match the failed check's expression text, so that a crash or another check does
// not pass for it:
//
//   EXPECT_CONTRACT_DEATH(Interval1D(2, 1), "m_min < m_max");
#include <gtest/gtest.h>

#include <unistd.h>

#define EXPECT_CONTRACT_DEATH(statement, regex) \
    EXPECT_DEATH(                               \
        {                                       \
            ::dup2(2, 1);                       \
            statement;                          \
        },                                      \
        regex)

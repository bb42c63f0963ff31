#ifndef MORROW_TEST_LIVECHECK_H
#define MORROW_TEST_LIVECHECK_H

#include "morrow.h"

#include <gtest/gtest.h>

#include <string>

// Every test must give back each handle it made.
class LiveCheck : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = hvLiveCount(); }
    void TearDown() override { EXPECT_EQ(hvLiveCount(), baseline_) << "handles leaked"; }

    static std::string Text(HVALUE h, uint32_t i = 0)
    {
        char buf[128];
        return hvGetAtSTR(h, i, buf, sizeof buf) ? std::string(buf) : std::string("<fail>");
    }

    uint32_t baseline_ = 0;
};

#endif

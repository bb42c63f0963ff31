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

    // Every element's type and text, and the value's own quality and stamp.
    static std::string Contents(HVALUE h)
    {
        std::string s = std::to_string(hvGetType(h)) + " q" + std::to_string(hvGetQuality(h)) + " t" +
                        std::to_string(hvGetTimeStampDouble(h)) + ":";
        for (uint32_t i = 0; i < hvGetArraySize(h); ++i)
            s += " " + std::to_string(hvGetAtType(h, i)) + "=" + Text(h, i);
        return s;
    }

    uint32_t baseline_ = 0;
};

#endif

// Captures what the code under test writes to stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class OutputCapture {
public:
    OutputCapture()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // Both streams, stdout first; ends the capture.
    std::string take()
    {
        fflush(stdout);
        fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
};

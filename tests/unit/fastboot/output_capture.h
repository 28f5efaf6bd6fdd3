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
    // A capture not taken (a test left by an exception) ends here, so that
    // the rest of the run is seen.
    ~OutputCapture()
    {
        if (!taken_)
            take();
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Both streams, stdout first; ends the capture.
    std::string take()
    {
        taken_ = true;
        fflush(stdout);
        fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

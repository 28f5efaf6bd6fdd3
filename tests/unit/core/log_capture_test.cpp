// The log capture inside a running engine: lines, cuts, threads and tags.
#include "core/engine_loop.h"
#include "core/events.h"
#include "core/log_capture.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Shared by every test: collect appends each event under mutex and wakes wait_for, and tests clear
// events before the engine starts.
std::mutex mutex;
std::condition_variable arrived;
std::vector<Json::Value> events;

// Each event arrives as JSON text, and the int argument is not used here.
void collect(const char* text, int)
{
    Json::Value event;
    Json::Reader().parse(text, event, false);
    std::lock_guard lock(mutex);
    events.push_back(event);
    arrived.notify_all();
}

bool fake_lookup(int id, std::string& path, std::string& location)
{
    if (id != 7)
        return false;
    path = "/dev/ttyACM7";
    location = "1-2.3";
    return true;
}

void capture(const std::string& text)
{
    log_capture_narrow(text.data(), text.size());
}

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        ASSERT_EQ(engine_init(EngineModules{}), 0);
        events_register_callback(collect, 0);
        log_set_device_lookup(fake_lookup);
    }
    void TearDown() override { engine_exit(); }

    // Waits for `count` log events and returns their messages.
    std::vector<Json::Value> wait_for(size_t count)
    {
        std::unique_lock lock(mutex);
        // Waits at most 10 seconds and returns whatever has arrived, so a lost event shows as a
        // size mismatch instead of a hang.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
        return events;
    }
};

TEST_F(LogCapture, PiecesOfOneLineMakeOneEventWithTimePrefix)
{
    capture("first half, ");
    capture("second half\n");
    auto got = wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // Each message starts with a 13-character time stamp: HH:MM:SS.mmm and a space.
    std::string message = got[0]["message"].asString();
    EXPECT_TRUE(std::regex_match(message, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} first half, second half\n)")))
        << message;
    EXPECT_EQ(got[0]["locationInfo"].asString(), "");
    EXPECT_EQ(got[0]["event"].asInt(), 0);
}

TEST_F(LogCapture, LongLinesAreCutAt2047Bytes)
{
    // 5000 bytes with no newline give two cut events of 2047 bytes each. The later newline ends
    // the remaining 5000 - 2 * 2047 = 906 bytes plus the newline itself.
    capture(std::string(5000, 'a'));
    auto got = wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got)
        EXPECT_EQ(e["message"].asString().size(), 13u + 2047u);
    capture("\n");
    got = wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2]["message"].asString().size(), 13u + 906u + 1u);
}

TEST_F(LogCapture, LinesOfManyThreadsNeverMix)
{
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                // 1600 distinct lines in seen show that no bytes from different threads were
                // merged and no line was lost.
                for (char c : line)
                    log_capture_narrow(&c, 1);  // one byte at a time, to interleave
            }
        });
    }
    for (auto& w : writers)
        w.join();
    auto got = wait_for(THREADS * LINES);
    ASSERT_EQ(got.size(), size_t(THREADS * LINES));
    std::set<std::string> seen;
    std::regex shape(R"(\d\d:\d\d:\d\d\.\d{3} (thread \d line \d+\n))");
    for (const auto& e : got) {
        std::smatch m;
        std::string message = e["message"].asString();
        ASSERT_TRUE(std::regex_match(message, m, shape)) << message;
        seen.insert(m[1]);
    }
    EXPECT_EQ(seen.size(), size_t(THREADS * LINES));
}

TEST_F(LogCapture, DeviceLinesCarryTagAndLocation)
{
    std::thread([] {
        // The tag lasts for this scope on this thread only, so the main thread's tag is still 0 at
        // the end.
        DeviceTagScope tag(7);
        capture("opening port\n");
    }).join();
    std::thread([] {
        DeviceTagScope tag(8);  // no such device: empty tag
        capture("gone\n");
    }).join();
    auto got = wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["message"].asString().substr(13), "</dev/ttyACM7> opening port\n");
    EXPECT_EQ(got[0]["locationInfo"].asString(), "1-2.3");
    EXPECT_EQ(got[1]["message"].asString().substr(13), "<> gone\n");
    EXPECT_EQ(got[1]["locationInfo"].asString(), "");
    EXPECT_EQ(log_device_tag(), 0);
}

TEST_F(LogCapture, InvalidUtf8AndWideLinesArriveAsUtf8)
{
    capture("caf\xc3\xa9 \xff\n");
    for (wchar_t w : std::wstring(L"wide \u00e9\n"))
        log_capture_wide(w);
    auto got = wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    // The lone 0xFF byte becomes the replacement character U+FFFD, encoded EF BF BD, while the
    // valid é is kept.
    EXPECT_EQ(got[0]["message"].asString().substr(13), "caf\xc3\xa9 \xef\xbf\xbd\n");
    EXPECT_EQ(got[1]["message"].asString().substr(13), "wide \xc3\xa9\n");
}

TEST(LogCaptureStopped, LinesWithoutARunningEngineAreDropped)
{
    events.clear();
    events_register_callback(collect, 0);
    // This line is sent before engine_init, so it must be dropped. events is cleared by hand
    // because this test has no fixture.
    capture("nobody hears this\n");
    ASSERT_EQ(engine_init(EngineModules{}), 0);
    capture("heard\n");
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10), [] { return !events.empty(); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"].asString().substr(13), "heard\n");
    // The lock is released before engine_exit because collect takes the same mutex.
    lock.unlock();
    engine_exit();
}

}  // namespace

// A port's owner and its close, in the engine's loop, on a pseudo-terminal
// whose far end the test reads or leaves full: what the owner hears, in which
// order, and never inside the call that began it.
#include "platform/serial_io.h"

#include "core/command_queue.h"
#include "core/engine_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Events = std::vector<std::string>;

// More than a pseudo-terminal holds while nobody reads it.
constexpr size_t FILLING = 1 << 20;

// What the owner heard, in order; an event heard while a call of the test
// (serial_write, serial_close) still ran is marked.
class RecordingOwner final : public SerialPortOwner {
public:
    void serial_received(const uint8_t*, size_t) override {}
    void serial_write_done(size_t length, const std::string& error_name) override
    {
        note("write " + std::to_string(length) + (error_name.empty() ? "" : " " + error_name));
    }
    void serial_closed(bool success) override
    {
        closed = true;
        note(success ? "closed" : "close failed");
    }

    Events heard()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool wait_heard(size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
    }

    bool in_call = false;  // loop thread
    bool closed = false;   // loop thread: the port is freed

private:
    void note(std::string event)
    {
        if (in_call)
            event += " (inside the call)";
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Events events_;
};

std::string write_done(size_t length, const char* error_name = "")
{
    return "write " + std::to_string(length) + (*error_name ? std::string(" ") + error_name : "");
}

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Bytes that show a piece lost, repeated or out of place.
std::string pattern(size_t length)
{
    std::string data(length, 0);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    return data;
}

// Equal bytes, or where the first difference lies (the bytes are long).
testing::AssertionResult same_bytes(const std::string& got, const std::string& want)
{
    size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    if (at == got.size() && at == want.size())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                       << " wanted, the first difference at " << at;
}

// The loop thread runs the tasks the test queues, and the exit's wind-down.
struct Task final : CommandPayload {
    std::function<void()> run;
};

void run_task(EngineCommand command)
{
    static_cast<Task&>(*command.payload).run();
}

std::function<void()> wind_down_task;

void wind_down()
{
    if (wind_down_task)
        wind_down_task();
}

// Runs `task` on the loop thread; false when it has not run within the
// wait (a loop that blocks).
bool on_loop(std::function<void()> task, std::chrono::seconds wait = std::chrono::seconds(10))
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    auto payload = std::make_unique<Task>();
    payload->run = [task = std::move(task), done] {
        task();
        done->set_value();
    };
    if (!engine_queue_command(0, std::move(payload)))
        return false;
    return ran.wait_for(wait) == std::future_status::ready;
}

std::function<void(const SerialOpenResult&)> open_handler;

void opened(const SerialOpenResult& result)
{
    open_handler(result);
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty()
    {
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        path = name;
    }
    ~Pty()
    {
        close(master);
        close(slave);
    }

    // What arrives until `count` bytes have; fewer when nothing comes for
    // five seconds.
    std::string read(size_t count) const
    {
        std::string bytes;
        std::vector<char> buffer(65536);
        while (bytes.size() < count) {
            ssize_t n = ::read(master, buffer.data(), std::min(buffer.size(), count - bytes.size()));
            if (n > 0) {
                bytes.append(buffer.data(), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            pollfd in{master, POLLIN, 0};
            if (poll(&in, 1, 5000) != 1)
                break;
        }
        return bytes;
    }

    // Drops what has arrived.
    void drain() const
    {
        char buffer[65536];
        while (::read(master, buffer, sizeof buffer) > 0) {
        }
    }
};

// A thread's write is never stopped; it tells when the port has filled up.
class Waits final : public PortWaits {
public:
    bool stopped() override { return false; }
    void waiting(bool now) override
    {
        if (now)
            full = true;
    }
    std::atomic<bool> full{false};
};

// One port of the pseudo-terminal, open in the engine's loop; the exit's
// wind-down closes it when the test has not.
class SerialIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        EngineModules modules;
        modules.wind_down = wind_down;
        modules.wound_down = serial_ports_idle;
        modules.run_command = run_task;
        ASSERT_EQ(engine_init(modules), 0);
        wind_down_task = [this] { close_if_open(); };
        open_port();
    }
    void TearDown() override
    {
        writer.reset();
        engine_exit();
        wind_down_task = nullptr;
        open_handler = nullptr;
    }

    void open_port()
    {
        owner = std::make_unique<RecordingOwner>();
        std::promise<SerialPort*> done;
        open_handler = [&](const SerialOpenResult& result) {
            if (result.port)
                serial_set_owner(*result.port, owner.get());
            done.set_value(result.port);
        };
        ASSERT_TRUE(on_loop([&] { serial_open(pty.path, pty.path, "1-1", 115200, opened); }));
        port = done.get_future().get();
        ASSERT_NE(port, nullptr);
    }

    // Loop thread.
    void close_if_open()
    {
        if (port && !owner->closed && !serial_closing(*port))
            serial_close(*port);
    }

    // Loop thread: the call runs with the owner told so.
    bool write(const std::string& bytes)
    {
        owner->in_call = true;
        bool queued = serial_write(*port, bytes_of(bytes));
        owner->in_call = false;
        return queued;
    }
    void begin_close()
    {
        owner->in_call = true;
        serial_close(*port);
        owner->in_call = false;
    }

    // A thread writes `data` through the port's writer until the port is full.
    std::future<PortWriteEnd> fill_from_a_thread(const std::string& data, Waits& waits)
    {
        EXPECT_TRUE(on_loop([&] { writer = serial_writer(*port); }));
        auto end = std::async(std::launch::async, [&] {
            return writer->write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), waits);
        });
        while (!waits.full)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return end;
    }

    Pty pty;
    std::unique_ptr<RecordingOwner> owner;
    SerialPort* port = nullptr;
    std::shared_ptr<PortWriter> writer;
};

// The writes end in the order they were made, each after the call that made
// it (on a later turn), and the close ends last; a write to a port that
// closes is refused and never ends.
TEST_F(SerialIo, WritesEndInOrderAfterTheirCallsAndTheCloseLast)
{
    ASSERT_TRUE(on_loop([&] {
        for (const char* text : {"a", "bb", "ccc"})
            EXPECT_TRUE(write(text));
        EXPECT_EQ(owner->heard(), Events{}) << "heard in the turn that wrote";
    }));
    EXPECT_EQ(pty.read(6), "abbccc");
    ASSERT_TRUE(owner->wait_heard(3));
    EXPECT_EQ(owner->heard(), (Events{write_done(1), write_done(2), write_done(3)}));

    ASSERT_TRUE(on_loop([&] {
        begin_close();
        EXPECT_FALSE(write("late"));
    }));
    ASSERT_TRUE(owner->wait_heard(4));
    EXPECT_EQ(owner->heard(), (Events{write_done(1), write_done(2), write_done(3), "closed"}));
}

// Writes made and the port closed in one turn: the ones that went out end
// first, then every one on the port or waiting behind it, cancelled, and the
// close last. Every byte handed over is in one completion.
TEST_F(SerialIo, ACloseEndsTheQueuedWritesCancelledBeforeItself)
{
    struct Case {
        const char* name;
        std::vector<size_t> writes;
        Events heard;
    };
    const std::vector<Case> cases = {
        {"all out", {3, 5}, {write_done(3), write_done(5), "closed"}},
        {"the first fills the port",
         {FILLING, 3, 5},
         {write_done(FILLING, "cancelled"), write_done(3, "cancelled"), write_done(5, "cancelled"), "closed"}},
        {"one out, one on the port, one waiting",
         {3, FILLING, 5},
         {write_done(3), write_done(FILLING, "cancelled"), write_done(5, "cancelled"), "closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (owner->closed)
            open_port();
        ASSERT_TRUE(on_loop([&] {
            for (size_t length : c.writes)
                EXPECT_TRUE(write(pattern(length)));
            begin_close();
            EXPECT_EQ(owner->heard(), Events{}) << "heard in the turn that wrote and closed";
        }));
        ASSERT_TRUE(owner->wait_heard(c.heard.size()));
        EXPECT_EQ(owner->heard(), c.heard);
        pty.drain();
    }
}

// The writes that wait behind the one on the port end cancelled in their
// turn, unwritten; the one on the port goes out whole, and so does a write
// made after.
TEST_F(SerialIo, CancelledWritesEndInTheirTurnUnwritten)
{
    const std::string filling = pattern(FILLING);
    ASSERT_TRUE(on_loop([&] {
        EXPECT_TRUE(write(filling));
        EXPECT_TRUE(write("ab"));
        EXPECT_TRUE(write("cde"));
        serial_cancel_waiting(*port);
        EXPECT_TRUE(write("f"));
    }));
    EXPECT_TRUE(same_bytes(pty.read(FILLING + 1), filling + "f"));
    ASSERT_TRUE(owner->wait_heard(4));
    EXPECT_EQ(owner->heard(),
              (Events{write_done(FILLING), write_done(2, "cancelled"), write_done(3, "cancelled"), write_done(1)}));
}

// Once the engine's exit has begun, a close still ends through its owner
// (its queued writes cancelled first), and so do an open begun then and its
// port's close; the exit waits for them.
TEST_F(SerialIo, ClosesAndOpensThatEndWhileTheEngineStopsAreTold)
{
    Pty second;
    RecordingOwner second_owner;
    std::atomic<bool> second_opened{false};
    open_handler = [&](const SerialOpenResult& result) {
        if (!result.port)
            return;
        second_opened = true;
        serial_set_owner(*result.port, &second_owner);
        serial_close(*result.port);
    };
    std::atomic<bool> stopping{false};
    wind_down_task = [&] {
        stopping = engine_stopping();
        EXPECT_TRUE(write(pattern(FILLING)));
        EXPECT_TRUE(write("xy"));
        begin_close();
        serial_open(second.path, second.path, "1-2", 115200, opened);
    };
    engine_exit();
    EXPECT_TRUE(stopping);
    EXPECT_EQ(owner->heard(), (Events{write_done(FILLING, "cancelled"), write_done(2, "cancelled"), "closed"}));
    EXPECT_TRUE(second_opened);
    EXPECT_EQ(second_owner.heard(), Events{"closed"});
}

// A loop write made while a thread writes through the port's writer waits
// until the thread's write has ended: the two reach the port whole, one after
// the other, and the loop's write ends after both.
TEST_F(SerialIo, ALoopWriteWaitsForAThreadsWrite)
{
    const std::string data = pattern(FILLING);
    Waits waits;
    auto thread_write = fill_from_a_thread(data, waits);
    // A loop write that did not wait would block the loop in the kernel.
    std::atomic<bool> queued{false};
    EXPECT_TRUE(on_loop([&] { queued = write("LOOP"); }, std::chrono::seconds(2)));
    EXPECT_TRUE(same_bytes(pty.read(data.size() + 4), data + "LOOP"));
    EXPECT_TRUE(queued);
    EXPECT_EQ(thread_write.get(), PortWriteEnd::DONE);
    ASSERT_TRUE(owner->wait_heard(1));
    EXPECT_EQ(owner->heard(), Events{write_done(4)});
}

// The loop write that waited finds the port full when the thread's write has
// ended (the far end has not read yet): it goes on once the port takes it.
TEST_F(SerialIo, AWaitingLoopWriteGoesOnWhenThePortIsFullAfterTheThread)
{
    const std::string data = pattern(FILLING);
    Waits waits;
    auto thread_write = fill_from_a_thread(data, waits);
    ASSERT_TRUE(on_loop([&] { EXPECT_TRUE(write("LOOP")); }));

    // The loop is held from before the thread's write ends until the port is
    // full again, so that the release finds it full.
    std::promise<void> read_all;
    std::atomic<bool> holding{false};
    std::string filler;
    auto held = std::async(std::launch::async, [&] {
        return on_loop(
            [&] {
                holding = true;
                read_all.get_future().wait();
                fcntl(pty.slave, F_SETFL, fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
                const std::string piece = pattern(4096);
                for (;;) {
                    ssize_t n = ::write(pty.slave, piece.data(), piece.size());
                    if (n <= 0)
                        break;
                    filler.append(piece, 0, static_cast<size_t>(n));
                }
            },
            std::chrono::seconds(30));
    });
    while (!holding)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(same_bytes(pty.read(data.size()), data));
    EXPECT_EQ(thread_write.get(), PortWriteEnd::DONE);
    read_all.set_value();
    ASSERT_TRUE(held.get());
    ASSERT_FALSE(filler.empty());
    EXPECT_TRUE(same_bytes(pty.read(filler.size() + 4), filler + "LOOP"));
    ASSERT_TRUE(owner->wait_heard(1));
    EXPECT_EQ(owner->heard(), Events{write_done(4)});
}

}  // namespace

// A port's output shared by the loop and a writing thread, on a real
// pseudo-terminal whose far end the test reads or leaves full.
#include "platform/serial_output.h"
#include "platform/write_interrupt.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pty {
    int master = -1;
    UniqueFd slave;

    Pty()
    {
        int s = -1;
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &s, nullptr, &raw, nullptr) != 0)
            ADD_FAILURE() << "no pseudo-terminal";
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        slave = UniqueFd(s);
    }
    ~Pty() { close(master); }

    // Everything that arrives until `length` bytes have, `piece` bytes a
    // read with `pause` between them.
    std::string read_all(size_t length, size_t piece = 65536,
                         std::chrono::microseconds pause = std::chrono::microseconds(0))
    {
        std::string out;
        std::vector<char> buffer(piece);
        while (out.size() < length) {
            ssize_t n = read(master, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            out.append(buffer.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(pause);
        }
        return out;
    }
};

class Waits final : public PortWaits {
public:
    bool stopped() override { return stop; }
    void waiting(bool now) override
    {
        if (now)
            ++waits;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> waits{0};
};

// Bytes that show a piece lost, repeated or out of place.
std::string pattern(size_t length)
{
    std::string data(length, 0);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    return data;
}

const char* mode_name(bool blocking)
{
    return blocking ? "blocking" : "polled";
}

void take_turns(Pty& pty, SerialOutput& output, bool blocking)
{
    ASSERT_TRUE(output.begin_loop_write());
    const std::string data = pattern(1 << 20);
    Waits waits;
    auto thread_write = std::async(std::launch::async, [&] {
        return output.write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), waits);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(thread_write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(write(output.fd(), "LOOP", 4), 4);
    output.end_loop_write();
    std::string got = pty.read_all(4 + data.size());
    ASSERT_EQ(thread_write.get(), PortWriteEnd::DONE);
    EXPECT_EQ(got, "LOOP" + data);
    if (!blocking) {
        EXPECT_GT(waits.waits.load(), 0);  // the terminal held far less than the data
    }
    // The loop reads and writes the descriptor without blocking.
    EXPECT_TRUE(fcntl(output.fd(), F_GETFL) & O_NONBLOCK);

    // A loop write asked for while the thread writes waits for the release.
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::atomic<int> released{0};
    uv_async_t release;
    uv_async_init(&loop, &release, [](uv_async_t* h) { ++*static_cast<std::atomic<int>*>(h->data); });
    release.data = &released;
    output.set_release(&release);
    int waited_before = waits.waits.load();
    auto second = std::async(std::launch::async, [&] {
        return output.write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), waits);
    });
    while (waits.waits.load() == waited_before)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(output.begin_loop_write());
    if (blocking) {
        EXPECT_FALSE(fcntl(output.fd(), F_GETFL) & O_NONBLOCK);  // asleep in the kernel
    }
    // Read slowly, the write is cut short by its ticks many times over.
    EXPECT_EQ(pty.read_all(data.size(), 4096, std::chrono::microseconds(500)), data);
    ASSERT_EQ(second.get(), PortWriteEnd::DONE);
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(released.load(), 1);
    EXPECT_TRUE(output.begin_loop_write());
    output.end_loop_write();
    output.set_release(nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&release), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

// The loop's write in progress holds the thread's back, and the thread's
// holds the loop's: the two reach the port whole, one after the other.
TEST(SerialOutput, LoopAndThreadTakeTurns)
{
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(mode_name(blocking));
        ASSERT_TRUE(!blocking || write_interrupt_available());
        Pty pty;
        SerialOutput output(std::move(pty.slave), blocking);
        take_turns(pty, output, blocking);
    }
}

// A write into a port that takes nothing more ends at once when it is told
// to stop (and woken) or when the port closes; the close waits for it. A
// blocking write also sees a stop that no wake told it of.
TEST(SerialOutput, StuckWriteEndsOnStopOrClose)
{
    enum End { STOP, STOP_UNWOKEN, CLOSE };
    struct Case {
        bool blocking;
        End end;
    };
    for (Case c : {Case{true, STOP}, Case{true, STOP_UNWOKEN}, Case{true, CLOSE}, Case{false, STOP},
                   Case{false, CLOSE}}) {
        SCOPED_TRACE(mode_name(c.blocking));
        SCOPED_TRACE(c.end == CLOSE ? "closed" : c.end == STOP ? "stopped" : "stopped unwoken");
        Pty pty;
        SerialOutput output(std::move(pty.slave), c.blocking);
        const std::string data(1 << 20, 'x');
        Waits waits;
        auto write = std::async(std::launch::async, [&] {
            return output.write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), waits);
        });
        while (waits.waits.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.end == CLOSE) {
            UniqueFd fd = output.shut();
            EXPECT_TRUE(fd.valid());
        } else {
            waits.stop = true;
            if (c.end == STOP)
                output.wake();
        }
        EXPECT_EQ(write.get(), c.end == CLOSE ? PortWriteEnd::FAILED : PortWriteEnd::STOPPED);
    }
}

}  // namespace

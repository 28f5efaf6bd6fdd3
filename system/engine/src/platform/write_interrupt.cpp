#include "platform/write_interrupt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace {

// Real-time signals queue and carry no meaning of their own; the highest ones
// are the least likely to be a host's.
int interrupt_signal()
{
    return SIGRTMAX - 2;
}

void on_interrupt(int) {}

// The calling thread's timer, made on its first write and deleted at its end.
class ThreadTimer {
public:
    ThreadTimer()
    {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = interrupt_signal();
        event._sigev_un._tid = gettid();  // glibc names no macro for it
        created_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        // A host may have blocked the signal in the thread that made ours.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, interrupt_signal());
        usable_ = created_ && pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
    }
    ~ThreadTimer()
    {
        if (created_)
            timer_delete(timer_);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    bool set(long interval_ms)
    {
        itimerspec period{};
        period.it_interval.tv_nsec = interval_ms * 1000000L;
        period.it_value = period.it_interval;
        return usable_ && timer_settime(timer_, 0, &period, nullptr) == 0;
    }

private:
    timer_t timer_{};
    bool created_ = false;
    bool usable_ = false;
};

ThreadTimer& thread_timer()
{
    thread_local ThreadTimer timer;
    return timer;
}

bool install()
{
    struct sigaction old {};
    if (sigaction(interrupt_signal(), nullptr, &old) != 0)
        return false;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
        return old.sa_handler == on_interrupt;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the write is to end
    return sigaction(interrupt_signal(), &action, nullptr) == 0;
}

}  // namespace

bool write_interrupt_available()
{
    // Never taken back: a signal still on its way must find the handler.
    static const bool installed = install();
    return installed;
}

void write_interrupt(pthread_t thread)
{
    pthread_kill(thread, interrupt_signal());
}

WriteTicks::WriteTicks() : armed_(write_interrupt_available() && thread_timer().set(WRITE_TICK_MS)) {}

WriteTicks::~WriteTicks()
{
    disarm();
}

void WriteTicks::disarm()
{
    if (armed_)
        thread_timer().set(0);
    armed_ = false;
}

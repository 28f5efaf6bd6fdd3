/*
 * Turns the three quit signals into a Qt signal through a self-pipe: the handler writes the
 * signal's number as one byte to a non-blocking pipe, and a socket notifier on the read end drains
 * it and emits received() for each byte. The pipe's ends live at file scope because the handler
 * gets no object to reach them through.
 */
#include "quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

int pipe_ends[2] = {-1, -1};

void on_signal(int signal)
{
    // The write below may change errno, which the interrupted code could be reading, so it is put
    // back.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    // The pipe is non-blocking, so a full pipe drops the byte instead of stalling the handler.
    [[maybe_unused]] ssize_t written = write(pipe_ends[1], &byte, 1);
    errno = saved;
}

void watch(int signal)
{
    struct sigaction before {};
    // A signal that was already ignored, or whose handler cannot be read, is left as it was.
    if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
        return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // The handler serves once: the next signal of the kind takes its default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(signal, &action, nullptr);
}

void unwatch(int signal)
{
    struct sigaction current {};
    // Only a handler of ours is reset; after SA_RESETHAND has fired, the action is already the
    // default.
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == on_signal)
        ::signal(signal, SIG_DFL);
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    // On failure no notifier exists and no handler is installed, so the destructor does nothing.
    if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(pipe_ends[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::on_readable);
    // Handlers go in only after the notifier exists, so every written byte has a reader.
    for (int signal : SIGNALS)
        watch(signal);
}

QuitSignals::~QuitSignals()
{
    if (!notifier_)
        return;
    for (int signal : SIGNALS)
        unwatch(signal);
    // The notifier goes before the descriptor it watches is closed.
    notifier_.reset();
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    pipe_ends[0] = pipe_ends[1] = -1;
}

void QuitSignals::on_readable()
{
    unsigned char byte = 0;
    // Reads until the empty non-blocking pipe fails, so signals queued together each emit once.
    while (read(pipe_ends[0], &byte, 1) == 1)
        emit received(byte);
}

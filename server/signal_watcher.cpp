/*
 * Turns the watched POSIX signals into the caught Qt signal on the event loop. The handler only
 * writes the signal number as one byte to the write end of a socket pair. A QSocketNotifier on the
 * read end calls _read_pending, which emits caught once per byte. The pair lives in a global
 * because a signal handler cannot reach an object, so only one watcher may exist at a time; the
 * destructor restores the default actions before it closes the pair.
 */
#include "server/signal_watcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvra::server {
namespace {

// Both ends are -1 while no watcher exists, which the constructor's assertion checks.
int g_pipe[2] = {-1, -1};

extern "C" void on_signal(int number) {
    // write may change errno, so the interrupted code must get its own value back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalWatcher::SignalWatcher(std::initializer_list<int> signal_numbers, QObject* parent)
    : QObject(parent)
    , _watched(signal_numbers) {
    Q_ASSERT(g_pipe[0] < 0);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        qFatal("socketpair failed: %s", strerror(errno));
    // A full pipe must not block the handler; a lost byte only repeats a pending signal.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) | O_NONBLOCK);

    _notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] { _read_pending(); });

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : _watched)
        ::sigaction(number, &action, nullptr);
}

SignalWatcher::~SignalWatcher() {
    // The default actions come back before the pair closes, so the handler never writes to a
    // closed descriptor.
    for (int number : _watched)
        ::signal(number, SIG_DFL);
    _notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SignalWatcher::_read_pending() {
    unsigned char bytes[16];
    ssize_t n;
    // The read end is non-blocking, so the loop ends on -1 once the pair is empty and never stalls
    // the event loop.
    while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            emit caught(bytes[i]);
    }
}

} // namespace nuvra::server

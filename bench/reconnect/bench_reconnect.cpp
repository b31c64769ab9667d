// How long the UI thread stalls while the chat window tries to log in again against a
// server whose accept queue is full (every connect hangs until its 5 s bound), and how
// long such a try takes. Prints its figures; run offscreen:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_reconnect [seconds]

#include "app/theme.h"
#include "connection/chat_session.h"
#include "connection/tcp_client.h"
#include "support/connected_client.h"
#include "support/ports.h"
#include "support/sockets.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

using namespace nuvra::app;
using namespace nuvra::connection;
using namespace nuvra::support;
using namespace nuvra::windows;
using namespace std::chrono_literals;

namespace {

constexpr int kTickMs = 1;

// Runs the event loop for ms, with a precise timer ticking and the window repainted on
// every tick; the longest gap between two ticks.
qint64 longest_stall(QWidget* paint, int ms) {
    QElapsedTimer since_tick, total;
    qint64 longest = 0, at = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        const qint64 gap = since_tick.restart();
        if (gap > longest) {
            longest = gap;
            at = total.elapsed();
        }
        if (paint)
            paint->repaint();
    });
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    since_tick.start();
    total.start();
    ticker.start(kTickMs);
    loop.exec();
    std::fprintf(stderr, "  (longest gap ends %lld ms into the run)\n", at);
    return longest;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    set_theme(app);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 12;
    FullListener full;
    QTemporaryDir dir;

    // 1. The bare try: connect_async against the full queue.
    {
        TcpClient client;
        QElapsedTimer t;
        t.start();
        qint64 took = -1;
        QString error;
        client.connect_async(QStringLiteral("127.0.0.1"), full.port(), &client,
                             [&](const std::optional<QString>& e) {
                                 took = t.elapsed();
                                 error = e.value_or(QStringLiteral("(connected)"));
                             });
        const qint64 stall = longest_stall(nullptr, 7000);
        std::printf("connect_async to a full accept queue: ended after %lld ms (%s); "
                    "longest event-loop stall %lld ms\n",
                    took, qPrintable(error), stall);
    }

    // 2. The chat window: logged in, the server drops it, every try hangs.
    {
        ConnectedClient c;
        if (!c.open()) {
            std::printf("cannot connect to the local server: %s\n", qPrintable(c.error));
            return 1;
        }
        ChatWindow win(c.client, QStringLiteral("alice"),
                       Locations{dir.filePath(QStringLiteral("c.json")), closed_url(), dead_bus()},
                       Relogin{QStringLiteral("pw"), ReconnectSchedule{{100ms}, 0.2}});
        win.show();
        longest_stall(nullptr, 300);
        c.client.port = full.port(); // the address every try now goes to
        c.peer->disconnectFromHost();
        const qint64 stall = longest_stall(&win, seconds * 1000);
        const bool trying =
            win.chat_display->toPlainText().contains(QStringLiteral("正在重新连接"));
        std::printf("chat window, %d s of tries against a full accept queue (each repaint "
                    "included): longest UI-thread stall %lld ms; tries announced: %s\n",
                    seconds, stall, trying ? "yes" : "no");
        win.close();
    }
    return 0;
}

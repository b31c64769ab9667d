// How long a logged-in client takes to be logged in again once its server is back after an
// outage. A real nuvra-server and a real session with the program's own schedule: the
// server is stopped, kept down for the outage, started again on the same port, and the
// time from its listening again to the session's login is printed. Goal: at most 11 s.
//   build/bin/bench_outage_return [--outage 5,35,120] [--kill]
// Default: one outage of 5 s. --kill stops the server with SIGKILL (no goodbye to the
// client) instead of SIGTERM.

#include "connection/chat_session.h"
#include "connection/exchange.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/server_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

using namespace nuvra::connection;
using namespace nuvra::support;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kGoalMs = 11000;
constexpr int kLoginWaitMs = 180000; // a try that never comes ends the run
const QString kHost = QStringLiteral("127.0.0.1");
const QString kUser = QStringLiteral("outage_user");
const QString kPassword = QStringLiteral("secret-pass");

bool wait_for(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(done, ms);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QList<int> outages{5};
    bool hard = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--outage") && i + 1 < args.size()) {
            outages.clear();
            for (const QString& s : args[++i].split(QLatin1Char(',')))
                outages << s.toInt();
        } else if (args[i] == QStringLiteral("--kill")) {
            hard = true;
        } else {
            std::fprintf(stderr, "usage: %s [--outage 5,35,120] [--kill]\n", argv[0]);
            return 2;
        }
    }

    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("chat.sqlite"));
    ServerProcess server;
    const quint16 port = server.start(db, 0);
    if (!port) {
        std::fprintf(stderr, "nuvra-server did not start: %s\n",
                     qPrintable(server.log_since_start()));
        return 1;
    }
    const auto registered =
        exchange_once(kHost, port, write(protocol::register_request(kUser, kPassword)));
    if (const auto* error = std::get_if<QString>(&registered)) {
        std::fprintf(stderr, "registration failed: %s\n", qPrintable(*error));
        return 1;
    }

    TcpClient client;
    client.host = kHost;
    client.port = port;
    ChatSession session(client, Relogin{kPassword, ReconnectSchedule{}});
    if (const auto error = session.log_in(kUser, kPassword)) {
        std::fprintf(stderr, "first login failed: %s\n", qPrintable(*error));
        return 1;
    }
    if (!wait_for([&] { return session.state() == ChatSession::State::Online; }, 10000)) {
        std::fprintf(stderr, "first login not answered\n");
        return 1;
    }
    session.open();
    session.start();

    std::printf("outage  stop  back->login  tries while down  (goal <= %lld s)\n", kGoalMs / 1000);
    int worst = 0;
    for (const int seconds : outages) {
        if (hard)
            server.kill();
        else
            server.terminate();
        if (!wait_for([&] { return session.state() != ChatSession::State::Online; }, 20000)) {
            std::fprintf(stderr, "the session did not see the server go\n");
            return 1;
        }
        QTest::qWait(seconds * 1000); // the event loop turns: the client tries meanwhile
        const std::size_t tries_before = session.tries();
        if (server.start(db, port) != port) {
            std::fprintf(stderr, "nuvra-server did not come back on port %u\n", port);
            return 1;
        }
        QElapsedTimer back;
        back.start();
        const bool online =
            wait_for([&] { return session.state() == ChatSession::State::Online; }, kLoginWaitMs);
        const qint64 ms = back.elapsed();
        if (!online) {
            std::printf("%4d s  %s  no login within %d s\n", seconds, hard ? "KILL" : "TERM",
                        kLoginWaitMs / 1000);
            worst = 1;
            continue;
        }
        std::printf("%4d s  %s  %8.2f s  %16zu  %s\n", seconds, hard ? "KILL" : "TERM", ms / 1000.0,
                    tries_before, ms <= kGoalMs ? "met" : "MISSED");
        std::fflush(stdout);
        if (ms > kGoalMs)
            worst = 1;
    }
    session.stop();
    return worst;
}

// How long a chat window takes to show the history a server keeps, and the longest UI
// stall meanwhile: 50 lines at the first login, until "以上是历史消息" shows; then 1,000
// missed lines replayed after a reconnect; then, for reference, the same 1,000 lines said
// live. Prints its figures; run offscreen:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_chat_history

#include "app/theme.h"
#include "connection/chat_session.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/turning_waits.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <cstdio>

using namespace nuvra::connection;
using namespace nuvra::support;
using namespace nuvra::windows;
using namespace std::chrono_literals;

namespace {

// With a precise 1 ms tick, any gap between ticks longer than that is time the event loop spent on
// other work.
constexpr int kTickMs = 1;
// After 60 s the loop quits with shown_ms still -1.
constexpr int kGiveUpMs = 60000;
constexpr int kLoginLines = 50;
constexpr int kReplayLines = 1000;
const QString kPassword = QStringLiteral("pw");

struct Run {
    qint64 shown_ms = -1; // -1: never shown
    // The longest gap between two consecutive ticks, tick interval included.
    qint64 longest_stall_ms = 0;
};

// Runs the event loop, a precise timer ticking and the window repainted on every tick,
// until the transcript's last paragraph holds `last`.
Run until_shown(ChatWindow& win, const QString& last) {
    Run run;
    QElapsedTimer since_tick, total;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QEventLoop loop;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        // restart returns the time since the previous tick and starts the next measure. repaint
        // paints at once, so the painting cost falls inside the gaps.
        run.longest_stall_ms = std::max(run.longest_stall_ms, since_tick.restart());
        win.repaint();
        // Only the last paragraph is checked: lines arrive in order, so the awaited text is last
        // once everything before it has been written.
        if (win.chat_display->document()->lastBlock().text().contains(last)) {
            run.shown_ms = total.elapsed();
            loop.quit();
        }
    });
    QTimer::singleShot(kGiveUpMs, &loop, &QEventLoop::quit);
    since_tick.start();
    total.start();
    ticker.start(kTickMs);
    loop.exec();
    return run;
}

// Writes lines with ids first to first+count-1, all with the same timestamp, flagged as history or
// live. For example, lines(51, 1000, true) gives 51 to 1050.
QByteArray lines(int first, int count, bool history) {
    QByteArray out;
    for (int id = first; id < first + count; ++id) {
        const protocol::Stamp stamp{id, QStringLiteral("2026-12-17T01:00:00.000Z"), history};
        out += write(protocol::public_message(
            QStringLiteral("bob"),
            QStringLiteral("第 %1 句：一句平常长度的话，带一个链接 https://example.com/%1").arg(id),
            QStringLiteral("09:00"), stamp));
    }
    return out;
}

void print(const char* what, const Run& run) {
    std::printf("%-42s shown after %6lld ms, longest stall %4lld ms\n", what, run.shown_ms,
                run.longest_stall_ms);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    nuvra::app::set_theme(app);
    QTemporaryDir dir;
    FakeServer server;
    TcpClient client;
    // The code treats a true result from connect_to as a failure.
    if (client.connect_to(QStringLiteral("127.0.0.1"), server.port()))
        return 1;
    QTcpSocket* peer = server.next_peer();
    auto win = std::make_unique<ChatWindow>(
        client, QStringLiteral("alice"),
        nuvra::app::Locations{dir.filePath(QStringLiteral("c.json")), closed_url(), dead_bus()},
        Relogin{kPassword, ReconnectSchedule{{100ms}, 0.0}, true});
    win->show();
    // The window's first requests after the login are compared byte for byte, so key order and
    // spacing must match exactly.
    const QByteArray asked = R"({"type": "command", "command": "get_users"})"
                             R"({"type": "history", "limit": 50})";
    if (read_turning(peer, asked.size()) != asked)
        return 1;

    // history_end follows the 50 lines; the window then shows the "以上是历史消息" mark that the wait
    // looks for.
    FakeServer::write(peer, lines(1, kLoginLines, true) + write(protocol::history_end(0)));
    print("login, 50 lines of history", until_shown(*win, QStringLiteral("以上是历史消息")));

    // Dropping the connection makes the window reconnect after the 100 ms step of its schedule and
    // log in again with kPassword.
    peer->abort();
    QTcpSocket* next = next_peer_turning(server);
    if (!next)
        return 1;
    const QByteArray login = write(protocol::login(QStringLiteral("alice"), kPassword));
    if (read_turning(next, login.size()) != login)
        return 1;
    FakeServer::write(next,
                      write(protocol::login_accepted(QStringLiteral("登录成功"), true, 4000)));
    const QByteArray resume = R"({"type": "command", "command": "get_users"})"
                              R"({"type": "history", "after": 50, "limit": 1000})";
    if (read_turning(next, resume.size()) != resume)
        return 1;
    FakeServer::write(next, lines(51, kReplayLines, true) + write(protocol::history_end(0)));
    const Run replay = until_shown(*win, QStringLiteral("第 1050 句"));
    print("reconnect, 1,000 lines replayed", replay);

    FakeServer::write(next, lines(1051, kReplayLines, false));
    const Run live = until_shown(*win, QStringLiteral("第 2050 句"));
    print("reference: the same 1,000 lines said live", live);
    // The ratio is printed only when both runs showed their last line.
    if (replay.shown_ms > 0 && live.shown_ms > 0)
        std::printf("replay / live time: %.2f\n", double(replay.shown_ms) / double(live.shown_ms));
    win.reset();
    return 0;
}

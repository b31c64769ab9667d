// What searching the chat window's transcript costs the UI thread per keystroke, with the
// transcript full. Each keystroke is typed into the real search bar; the time is from the
// key press until the search, the selection and the highlights are done. The reference is
// the document's own find, walked once per match, on the same transcript in the same run.
// Prints its figures; run offscreen:
//   QT_QPA_PLATFORM=offscreen build/bin/bench_search

#include "app/config.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "support/ports.h"
#include "windows/chat_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

using namespace nuvra;

namespace {

constexpr int kLines = windows::kTranscriptLines;
constexpr double kBudgetMs = 50;
constexpr qint64 kFillGiveUpMs = 600'000;

struct Query {
    const char* what;
    QString text;
};

double find_all_with_the_document(QTextDocument* doc, const QString& text, int* found) {
    QElapsedTimer clock;
    clock.start();
    int count = 0;
    for (QTextCursor at = doc->find(text); !at.isNull(); at = doc->find(text, at))
        ++count;
    *found = count;
    return clock.nsecsElapsed() / 1e6;
}

QJsonObject line(int i) {
    return QJsonObject{
        {"type", "message"},
        {"sender", QStringLiteral("user%1").arg(i % 50)},
        {"content",
         QStringLiteral("消息 %1：今天的会议 topic%2 讨论了 release plan 😀").arg(i).arg(i % 997)},
        {"timestamp", "10:00:00"}};
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    connection::TcpClient client; // never connected: the lines are handed in directly
    windows::ChatWindow win(client, QStringLiteral("alice"),
                            app::Locations{QString(), support::closed_url(), support::dead_bus()});
    win.show();

    for (int i = 0; i < kLines; ++i)
        win.on_message(connection::protocol::parse(line(i)));
    QElapsedTimer fill;
    fill.start();
    while (win.chat_display->document()->blockCount() < kLines && fill.elapsed() < kFillGiveUpMs)
        QApplication::processEvents();
    QApplication::processEvents();
    std::printf("transcript: %d lines, filled in %.1f s\n",
                win.chat_display->document()->blockCount(), fill.elapsed() / 1000.0);

    const std::vector<Query> queries{
        {"in every line", QStringLiteral("release")},
        {"in 1 line of 1000", QStringLiteral("topic996")},
        {"in none", QStringLiteral("nowhere")},
        {"Chinese, every line", QStringLiteral("会议")},
    };
    double worst = 0;
    for (const Query& query : queries) {
        QTest::keyClick(win.msg_input, Qt::Key_F, Qt::ControlModifier);
        QLineEdit* field = win.search_bar->field;
        field->clear();
        std::vector<double> keys;
        for (const QChar c : query.text) {
            QElapsedTimer clock;
            clock.start();
            // Typed as an input method hands in a character: a key press with its text.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field, &press);
            keys.push_back(clock.nsecsElapsed() / 1e6);
        }
        QElapsedTimer step;
        step.start();
        QTest::keyClick(field, Qt::Key_Return);
        const double older_ms = step.nsecsElapsed() / 1e6;
        const double max_ms = *std::max_element(keys.begin(), keys.end());
        worst = std::max({worst, max_ms, older_ms});
        int found = 0;
        const double reference_ms =
            find_all_with_the_document(win.chat_display->document(), query.text, &found);
        std::printf("%-20s %-10s per key max %6.2f ms, mean %6.2f ms; Return %5.2f ms; "
                    "document's find %8.2f ms (%d matches, %.1fx the key's cost)\n",
                    query.what, qPrintable(query.text), max_ms,
                    std::accumulate(keys.begin(), keys.end(), 0.0) / keys.size(), older_ms,
                    reference_ms, found, reference_ms / max_ms);
        QTest::keyClick(field, Qt::Key_Escape);
    }
    std::printf("worst keystroke %.2f ms against a budget of %.0f ms (%.2f of it)\n", worst,
                kBudgetMs, worst / kBudgetMs);
    return worst <= kBudgetMs ? 0 : 1;
}

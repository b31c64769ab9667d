// TcpClient and the configuration file under faults: a peer that resets, trickles, floods,
// half-closes; a disk that fills up half-way through a save.

#include "app/config.h"
#include "connection/tcp_client.h"
#include "support/connected_client.h"
#include "support/process_stats.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>

using namespace nuvra::support;

namespace {

const QByteArray kMsg =
    R"({"type": "message", "sender": "a", "content": "hello", "timestamp": "1"})";

} // namespace

class TestFaultsConnection : public QObject {
    Q_OBJECT

private slots:
    void reset_in_the_middle_of_a_message();
    void one_byte_every_100_ms();
    void endless_value_ends_at_the_bound();
    void half_close_ends_the_connection();
    void full_disk_keeps_the_previous_config();
};

void TestFaultsConnection::reset_in_the_middle_of_a_message() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    FakeServer::write(c.peer, kMsg + kMsg.left(20));
    QTRY_COMPARE(c.log.messages.size(), 1);
    // SO_LINGER 0: closing sends a reset instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(int(c.peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.peer->abort();
    QTRY_COMPARE(c.log.ends.size(), 1);
    QCOMPARE(c.log.ends[0], QString("连接已断开"));
    QCOMPARE(c.log.messages.size(), 1);
    // Writing on the reset connection fails with a description; the process lives on.
    QTest::qWait(50);
    c.client.send({{"type", "message"}, {"content", "after reset"}});
    QTRY_COMPARE(c.log.ends.size(), 2);
    QVERIFY(c.log.ends[1] != "连接已断开");
}

void TestFaultsConnection::one_byte_every_100_ms() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    const QByteArray msg = R"({"type": "notification", "content": "慢"})";
    for (int i = 0; i < msg.size(); ++i) {
        FakeServer::write(c.peer, msg.mid(i, 1));
        QTest::qWait(100);
        if (i + 1 < msg.size())
            QCOMPARE(c.log.messages.size(), 0);
    }
    QTRY_COMPARE(c.log.messages.size(), 1);
    QCOMPARE(c.log.messages[0].value("content").toString(), QString("慢"));
    QCOMPARE(c.log.ends.size(), 0);
}

void TestFaultsConnection::endless_value_ends_at_the_bound() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    const qint64 before = resident_kib();
    FakeServer::write(c.peer, R"({"type": "user_list", "users": [")");
    const QByteArray block(1024 * 1024, 'x');
    qint64 peak = before;
    for (int i = 0; i < 50 && c.log.ends.isEmpty(); ++i) {
        c.peer->write(block);
        while (c.peer->bytesToWrite() > 0 && c.log.ends.isEmpty())
            QTest::qWait(5);
        peak = qMax(peak, resident_kib());
    }
    QTRY_COMPARE_WITH_TIMEOUT(c.log.ends.size(), 1, 20000);
    QCOMPARE(c.log.ends[0], QString("连接已断开"));
    const qint64 grown_mib = (peak - before) / 1024;
    qInfo("resident memory grew by %lld MiB while a value passed the 16 MiB bound", grown_mib);
    // The bound, its buffer's growth step, and the test's own send buffer; AddressSanitizer
    // holds freed memory back for a while on top.
#if defined(__SANITIZE_ADDRESS__)
    constexpr qint64 margin_mib = 120;
#else
    constexpr qint64 margin_mib = 40;
#endif
    QVERIFY2(grown_mib < 16 + margin_mib, qPrintable(QString::number(grown_mib)));
}

// A server that stops writing has ended the connection: the client closes its side at
// once, and what the user sends now fails where it can be seen instead of going into a
// connection that nobody will answer on.
void TestFaultsConnection::half_close_ends_the_connection() {
    ConnectedClient c;
    QVERIFY2(c.open(), qPrintable(c.error));
    FakeServer::write(c.peer, kMsg);
    ::shutdown(int(c.peer->socketDescriptor()), SHUT_WR);
    QTRY_COMPARE(c.log.ends.size(), 1);
    QCOMPARE(c.log.messages.size(), 1);
    QCOMPARE(c.log.ends[0], QString("连接已断开"));
    QTRY_COMPARE(c.peer->state(), QAbstractSocket::UnconnectedState);
    c.client.send({{"type", "message"}, {"content", "still here"}});
    QCOMPARE(c.log.ends.size(), 2);
    QVERIFY(c.log.ends[1] != "连接已断开");
    QCOMPARE(c.peer->readAll(), QByteArray());
}

void TestFaultsConnection::full_disk_keeps_the_previous_config() {
    QTemporaryDir dir;
    const QString path = dir.filePath("pc_client_config.json");
    QVERIFY(!nuvra::app::save_config(path, "old.example", 1234));
    const QByteArray before = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    // A file size limit makes the write fail half-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    const auto error = nuvra::app::save_config(path, QString(200, 'h'), 80);
    ::setrlimit(RLIMIT_FSIZE, &old);

    QVERIFY(error.has_value());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"pc_client_config.json"});
}

QTEST_GUILESS_MAIN(TestFaultsConnection)
#include "tst_faults_connection.moc"

/*
 * Runs FileTransfers end to end over a real TcpClient on loopback against the in-process
 * FileServer. Each test builds a Rig, whose server switches make the server cut, hold, corrupt,
 * pad or refuse transfers. The Rig then logs in, starts uploads, downloads or preview fetches, and
 * waits for the finished signal recorded under each transfer id. Checks then read the server's own
 * records (offered, offers, ready_offsets, files, cancelled, chat_bytes) and the files on disk,
 * including the ".part" file a download writes before it takes its final name. One test checks the
 * incremental Sha256 against QCryptographicHash.
 */
#include "connection/file_transfers.h"
#include "connection/protocol.h"
#include "connection/sha256.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "support/file_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using nuvra::connection::FileTransfers;
using nuvra::connection::TcpClient;
using nuvra::support::FileServer;
namespace protocol = nuvra::connection::protocol;

namespace {

// A loopback address, so the server and the client run in the same process.
const QString kHost = QStringLiteral("127.0.0.1");
constexpr qint64 kMiB = 1024 * 1024;

// fillRange writes size / 4 whole 32-bit words. Each call passes its own seed, so the uploads
// within one test differ from one another.
QByteArray random_bytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Holds the ok flag and text carried by FileTransfers::finished.
struct Outcome {
    bool ok = false;
    QString message;
};

// A client logged in to the file server, and its transfers; every outcome and progress
// report kept by id.
struct Rig {
    // Switches go to the server before the first login, so its login answer already reflects them.
    // round_trip reads max_file_bytes back through the client.
    explicit Rig(FileServer::Switches switches = {},
                 std::optional<QSslConfiguration> tls = std::nullopt,
                 std::optional<nuvra::connection::TlsTrust> trust = std::nullopt)
        : server(std::move(tls)) {
        server.switches = switches;
        client.tls = std::move(trust);
    }

    // Off this thread, as the session's tries are.
    bool log_in() {
        // Login answers are counted, so a second login after a drop waits for a new answer rather
        // than taking the old one.
        const int before = logins;
        client.host = kHost;
        client.port = server.port();
        // The outer optional stays empty until the callback runs. The inner one holds the error
        // text, or nullopt on success.
        std::optional<std::optional<QString>> connected;
        client.connect_async(client.host, client.port, &files,
                             [&](const std::optional<QString>& error) { connected = error; });
        // Fails on a 10 s timeout or on any reported error, before anything is sent.
        if (!QTest::qWaitFor([&] { return connected.has_value(); }, 10000) || *connected)
            return false;
        client.send(protocol::login(QStringLiteral("alice"), QStringLiteral("pw")));
        // The logins counter counts every LoginResponse, so an error answer would also end this
        // wait.
        return QTest::qWaitFor([&] { return logins > before; }, 5000);
    }

    // After the server drops the chat connection, this waits for the client's disconnected signal
    // before logging in again.
    bool drop_and_return() {
        server.drop_chat();
        return QTest::qWaitFor([&] { return ends > 0; }, 5000) && log_in();
    }

    // Waits up to 20 s by default for the finished signal of that id.
    bool wait(FileTransfers::Id id, int ms = 20000) {
        return QTest::qWaitFor([&] { return outcomes.contains(id); }, ms);
    }

    // Members are destroyed in reverse order, so owned goes before client and server, and dir
    // outlives both.
    QTemporaryDir dir;
    FileServer server;
    TcpClient client;
    // Held in a unique_ptr so one test can destroy it while the rig lives. After reset, files must
    // not be used.
    std::unique_ptr<FileTransfers> owned = std::make_unique<FileTransfers>(client);
    FileTransfers& files = *owned;
    QHash<FileTransfers::Id, Outcome> outcomes;
    QHash<FileTransfers::Id, QList<qint64>> progress;
    QHash<FileTransfers::Id, QString> started;
    int logins = 0;
    int ends = 0;
    // Runs as a member initialiser after files and client exist. The lambdas use &files as their
    // context, so they are disconnected once files is destroyed.
    bool setup = [this] {
        QObject::connect(&files, &FileTransfers::finished, &files,
                         [this](FileTransfers::Id id, bool ok, const QString& message) {
                             outcomes.insert(id, {ok, message});
                         });
        // Every done value is kept in order for verify_progress.
        QObject::connect(
            &files, &FileTransfers::progress, &files,
            [this](FileTransfers::Id id, qint64 done, qint64) { progress[id] << done; });
        QObject::connect(
            &files, &FileTransfers::upload_started, &files,
            [this](FileTransfers::Id id, const QString& file) { started.insert(id, file); });
        QObject::connect(&client, &TcpClient::incoming_received, &files,
                         [this](const protocol::Incoming& in) {
                             if (std::holds_alternative<protocol::LoginResponse>(in))
                                 ++logins;
                         });
        QObject::connect(&client, &TcpClient::disconnected, &files, [this] { ++ends; });
        return true;
    }();
};

// Returns an empty path on any open or short-write failure. part_left_from_before checks for that.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

// An unreadable file reads as a marker, so comparing it against real bytes fails rather than
// matching an empty file.
QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Tests pass either a path with empty bytes, or an empty path with bytes in memory. The name and
// mime are fixed, and round_trip checks the name on the offer.
FileTransfers::Upload upload_of(const QString& path, const QByteArray& bytes = {}) {
    FileTransfers::Upload u;
    u.path = path;
    u.bytes = bytes;
    u.name = QStringLiteral("报告.bin");
    u.mime = QStringLiteral("application/octet-stream");
    return u;
}

// Reports must exist, rise strictly and end exactly at the size, so no report repeats or
// overshoots.
void verify_progress(const QList<qint64>& reports, qint64 size) {
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.last(), size);
    for (qsizetype i = 1; i < reports.size(); ++i)
        QVERIFY(reports[i] > reports[i - 1]);
}

} // namespace

class TestFileTransfers : public QObject {
    Q_OBJECT

private slots:
    void sha256_is_the_standard_one_data();
    void sha256_is_the_standard_one();
    void round_trip_is_byte_exact_data();
    void round_trip_is_byte_exact();
    void uploads_go_one_at_a_time();
    void cut_upload_resumes_from_the_servers_offset_data();
    void cut_upload_resumes_from_the_servers_offset();
    void cut_download_resumes_from_its_part_data();
    void cut_download_resumes_from_its_part();
    void download_is_cut_off_at_its_size();
    void part_left_from_before_data();
    void part_left_from_before();
    void wrong_bytes_fail_and_leave_nothing();
    void refusals_finish_with_their_text_data();
    void refusals_finish_with_their_text();
    void cancelled_upload_tells_the_server();
    void cancelled_download_removes_its_part();
    void preview_is_fetched_into_memory();
    void plain_server_hears_nothing_new();
    void destroyed_mid_transfer_lets_go_at_once();
};

// 1 MiB + 3 in pieces of 65537 gives 15 full pieces and a last one of 65524 bytes, so the final
// short piece is exercised.
void TestFileTransfers::sha256_is_the_standard_one_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("piece");
    QTest::newRow("empty") << QByteArray() << 1;
    QTest::newRow("abc") << QByteArray("abc") << 1;
    QTest::newRow("pieces") << random_bytes(kMiB + 3, 12) << 65537;
}

void TestFileTransfers::sha256_is_the_standard_one() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, piece);
    nuvra::connection::Sha256 hash;
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        hash.add(QByteArrayView(bytes).sliced(at, std::min<qsizetype>(piece, bytes.size() - at)));
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    QCOMPARE(hash.hex(), expected);
    // Reading hex() starts the hash afresh, so a second read equals the digest of empty input.
    QCOMPARE(hash.hex(), nuvra::connection::Sha256::of({})); // and it starts afresh
    QCOMPARE(nuvra::connection::Sha256::of(bytes), expected);
}

void TestFileTransfers::round_trip_is_byte_exact_data() {
    QTest::addColumn<bool>("from_disk");
    QTest::newRow("file") << true;
    QTest::newRow("pasted") << false;
}

void TestFileTransfers::round_trip_is_byte_exact() {
    QFETCH(bool, from_disk);
    Rig rig;
    QVERIFY(rig.log_in());
    // The limit is learned from the login answer.
    QCOMPARE(rig.files.max_file_bytes(), rig.server.switches.max_file_bytes);

    const QByteArray bytes = random_bytes(3 * kMiB + 77, 1);
    const QString path =
        from_disk ? write_file(rig.dir, QStringLiteral("up.bin"), bytes) : QString();
    const auto up = rig.files.upload(upload_of(path, from_disk ? QByteArray() : bytes));
    QVERIFY(rig.wait(up));
    QVERIFY2(rig.outcomes[up].ok, qPrintable(rig.outcomes[up].message));
    // The server records each offer it receives. Exactly one means the upload did not re-offer.
    QCOMPARE(rig.server.offered.size(), 1);
    const protocol::FileOffer offer = rig.server.offered.first();
    QCOMPARE(offer.size, bytes.size());
    QCOMPARE(offer.sha256, FileServer::sha256(bytes));
    QCOMPARE(offer.name, QStringLiteral("报告.bin"));
    // upload_started maps the transfer id to the server's file id, which keys server.files.
    const QString id = rig.started.value(up);
    QVERIFY(rig.server.files.value(id) == bytes);
    verify_progress(rig.progress.value(up), bytes.size());

    // Registers the bytes on the server and returns the member a chat line would carry.
    protocol::FileMember file = rig.server.add_file(bytes);
    const QString save = rig.dir.filePath(QStringLiteral("下载.bin"));
    const auto down = rig.files.download(file, save);
    QVERIFY(rig.wait(down));
    QVERIFY2(rig.outcomes[down].ok, qPrintable(rig.outcomes[down].message));
    QVERIFY(read_file(save) == bytes);
    QVERIFY(!QFile::exists(save + ".part"));
    // ready_offsets accumulates across the whole test: one start at 0 for the upload, one for the
    // download.
    QCOMPARE(rig.server.ready_offsets, (QList<qint64>{0, 0}));
    verify_progress(rig.progress.value(down), bytes.size());
}

void TestFileTransfers::uploads_go_one_at_a_time() {
    Rig rig;
    QVERIFY(rig.log_in());
    QList<FileTransfers::Id> ids;
    QList<FileTransfers::Id> order;
    QList<int> offers_when_finished;
    // The lambda takes only the id, since Qt lets a slot take fewer arguments than the signal. The
    // server's offer count is captured at each finish.
    QObject::connect(&rig.files, &FileTransfers::finished, &rig.files, [&](FileTransfers::Id id) {
        order << id;
        offers_when_finished << rig.server.offers;
    });
    for (quint32 i = 0; i < 3; ++i)
        ids << rig.files.upload(upload_of({}, random_bytes(kMiB / 2, 10 + i)));
    // Waiting on the last id is enough, because order is checked to match ids.
    QVERIFY(rig.wait(ids.last()));
    QCOMPARE(order, ids);
    // Each offer goes only once the one before it has finished.
    QCOMPARE(offers_when_finished, (QList<int>{1, 2, 3}));
    for (const auto id : ids)
        QVERIFY(rig.outcomes[id].ok);
    QCOMPARE(rig.server.files.size(), 3);
}

// Cut with the chat: it goes on after the next login. Cut alone: it goes on by itself.
void TestFileTransfers::cut_upload_resumes_from_the_servers_offset_data() {
    QTest::addColumn<bool>("with_chat");
    QTest::newRow("with-chat") << true;
    QTest::newRow("alone") << false;
}

void TestFileTransfers::cut_upload_resumes_from_the_servers_offset() {
    QFETCH(bool, with_chat);
    FileServer::Switches cut;
    // The server cuts the upload after kMiB + 5 bytes. drop_chat_on_cut also closes the chat
    // connection.
    cut.cut_upload_at = kMiB + 5;
    cut.drop_chat_on_cut = with_chat;
    Rig rig(cut);
    QVERIFY(rig.log_in());
    const QByteArray bytes = random_bytes(4 * kMiB, 2);
    const QString path = write_file(rig.dir, QStringLiteral("up.bin"), bytes);
    const auto up = rig.files.upload(upload_of(path));
    if (with_chat) {
        // While the chat is down the upload must neither finish nor fail. It waits for the next
        // login.
        QVERIFY(QTest::qWaitFor([&] { return rig.ends > 0; }, 10000));
        QVERIFY(!rig.outcomes.contains(up));
        QVERIFY(rig.log_in());
    }
    QVERIFY(rig.wait(up));
    QCOMPARE(rig.logins, with_chat ? 2 : 1);
    QVERIFY2(rig.outcomes[up].ok, qPrintable(rig.outcomes[up].message));
    // The first ready starts at 0. The resumed one starts at the server's count of kMiB + 5, not
    // at anything the client kept.
    QCOMPARE(rig.server.ready_offsets.first(), 0);
    QCOMPARE(rig.server.ready_offsets.last(), kMiB + 5);
    QVERIFY(rig.server.files.value(rig.started.value(up)) == bytes);
}

// Same two rows: cut with the chat, or cut alone.
void TestFileTransfers::cut_download_resumes_from_its_part_data() {
    cut_upload_resumes_from_the_servers_offset_data();
}

void TestFileTransfers::cut_download_resumes_from_its_part() {
    QFETCH(bool, with_chat);
    FileServer::Switches cut;
    cut.cut_download_at = 2 * kMiB + 3;
    cut.drop_chat_on_cut = with_chat;
    Rig rig(cut);
    QVERIFY(rig.log_in());
    const QByteArray bytes = random_bytes(5 * kMiB, 3);
    const auto file = rig.server.add_file(bytes);
    const QString save = rig.dir.filePath(QStringLiteral("down.bin"));
    const auto down = rig.files.download(file, save);
    if (with_chat) {
        QVERIFY(QTest::qWaitFor([&] { return rig.ends > 0; }, 10000));
        // QTRY because the part file may still be growing when the disconnect is seen. It must
        // hold exactly the bytes received before the cut.
        QTRY_COMPARE(QFileInfo(save + ".part").size(), 2 * kMiB + 3);
        QVERIFY(!rig.outcomes.contains(down));
        QVERIFY(rig.log_in());
    }
    QVERIFY(rig.wait(down));
    QCOMPARE(rig.logins, with_chat ? 2 : 1);
    QVERIFY2(rig.outcomes[down].ok, qPrintable(rig.outcomes[down].message));
    // The second ask starts at the part's length, 2 MiB + 3.
    QCOMPARE(rig.server.ready_offsets, (QList<qint64>{0, 2 * kMiB + 3}));
    QVERIFY(read_file(save) == bytes);
    QVERIFY(!QFile::exists(save + ".part"));
}

void TestFileTransfers::download_is_cut_off_at_its_size() {
    FileServer::Switches more;
    // The server sends 300 KiB past the file's size. The client must stop at the size, so the
    // saved file is exactly 1 MiB.
    more.extra = 300 * 1024;
    Rig rig(more);
    QVERIFY(rig.log_in());
    const QByteArray bytes = random_bytes(kMiB, 4);
    const QString save = rig.dir.filePath(QStringLiteral("down.bin"));
    const auto down = rig.files.download(rig.server.add_file(bytes), save);
    QVERIFY(rig.wait(down));
    QVERIFY2(rig.outcomes[down].ok, qPrintable(rig.outcomes[down].message));
    QCOMPARE(QFileInfo(save).size(), bytes.size());
    QVERIFY(read_file(save) == bytes);
}

// A part already on disk: its bytes are taken as the start when they can be, and a part
// longer than the file is no start at all.
void TestFileTransfers::part_left_from_before_data() {
    QTest::addColumn<qint64>("kept");
    QTest::addColumn<bool>("foreign");
    QTest::addColumn<qint64>("asked");
    QTest::addColumn<bool>("ok");
    QTest::newRow("own-start") << 300'000LL << false << 300'000LL << true;
    QTest::newRow("longer") << kMiB + 1 << false << 0LL << true;
    QTest::newRow("foreign") << 1000LL << true << 1000LL << false;
}

void TestFileTransfers::part_left_from_before() {
    QFETCH(qint64, kept);
    QFETCH(bool, foreign);
    QFETCH(qint64, asked);
    QFETCH(bool, ok);
    Rig rig;
    QVERIFY(rig.log_in());
    const QByteArray bytes = random_bytes(kMiB, 14);
    const QString save = rig.dir.filePath(QStringLiteral("down.bin"));
    // A foreign or overlong part gets random bytes. Otherwise it gets the file's own first kept
    // bytes.
    const QByteArray old =
        foreign || kept > bytes.size() ? random_bytes(kept, 15) : bytes.left(kept);
    QVERIFY(!write_file(rig.dir, QStringLiteral("down.bin.part"), old).isEmpty());
    const auto down = rig.files.download(rig.server.add_file(bytes), save);
    QVERIFY(rig.wait(down));
    // A foreign part is still taken as the start, at 1000. Only the final hash check fails it, and
    // the part is removed either way.
    QCOMPARE(rig.server.ready_offsets, QList<qint64>{asked});
    QCOMPARE(rig.outcomes[down].ok, ok);
    QCOMPARE(QFile::exists(save), ok);
    if (ok)
        QVERIFY(read_file(save) == bytes);
    QVERIFY(!QFile::exists(save + ".part"));
}

void TestFileTransfers::wrong_bytes_fail_and_leave_nothing() {
    FileServer::Switches wrong;
    // The server alters the bytes it sends, so the finished file's hash no longer matches the
    // member's sha256.
    wrong.corrupt = true;
    Rig rig(wrong);
    QVERIFY(rig.log_in());
    const QString save = rig.dir.filePath(QStringLiteral("down.bin"));
    const auto down = rig.files.download(rig.server.add_file(random_bytes(kMiB, 5)), save);
    QVERIFY(rig.wait(down));
    QVERIFY(!rig.outcomes[down].ok);
    QCOMPARE(rig.outcomes[down].message, QStringLiteral("文件校验失败：收到的内容与消息中的不符"));
    // On a hash failure neither the saved file nor the part remains.
    QVERIFY(!QFile::exists(save));
    QVERIFY(!QFile::exists(save + ".part"));
}

void TestFileTransfers::refusals_finish_with_their_text_data() {
    QTest::addColumn<QString>("refuse");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("offers");
    // In the server row, the server refuses with its own quota text after one offer. In the
    // past-max row, the 4000-byte upload exceeds the 1000-byte limit, so the client refuses
    // without offering, and the limit appears in the message.
    QTest::newRow("server") << QStringLiteral("已超过你的存储配额") << 64 * kMiB
                            << QStringLiteral("已超过你的存储配额") << 1;
    // The server would refuse it: nothing is offered.
    QTest::newRow("past-max") << QString() << 1000LL
                              << QStringLiteral("文件超过 1000 B 的上限，未发送") << 0;
}

void TestFileTransfers::refusals_finish_with_their_text() {
    QFETCH(QString, refuse);
    QFETCH(qint64, max);
    QFETCH(QString, message);
    QFETCH(int, offers);
    FileServer::Switches s;
    s.refuse = refuse;
    s.max_file_bytes = max;
    Rig rig(s);
    QVERIFY(rig.log_in());
    const auto up = rig.files.upload(upload_of({}, random_bytes(4000, 6)));
    QVERIFY(rig.wait(up));
    QVERIFY(!rig.outcomes[up].ok);
    QCOMPARE(rig.outcomes[up].message, message);
    QCOMPARE(rig.server.offers, offers);
    // No refusal leaves a file stored on the server.
    QVERIFY(rig.server.files.isEmpty());

    const auto fetch = rig.files.download(rig.server.add_file("x"), rig.dir.filePath("x"));
    rig.server.files.clear(); // gone before it is fetched
    QVERIFY(rig.wait(fetch));
    // The server's missing-file answer reaches finished as this text.
    QCOMPARE(rig.outcomes[fetch].message, QStringLiteral("文件不存在或已过期"));
}

void TestFileTransfers::cancelled_upload_tells_the_server() {
    Rig rig;
    QVERIFY(rig.log_in());
    // Cancelled as soon as its ticket comes: before the server can have had any of it.
    QObject::connect(&rig.files, &FileTransfers::upload_started, &rig.files,
                     [&](FileTransfers::Id id) { rig.files.cancel(id); });
    const auto up = rig.files.upload(upload_of({}, random_bytes(8 * kMiB, 7)));
    QVERIFY(rig.wait(up));
    QVERIFY(!rig.outcomes[up].ok);
    QCOMPARE(rig.outcomes[up].message, QStringLiteral("已取消"));
    // QTRY because the cancel reaches the server after finished has been reported.
    QTRY_COMPARE(rig.server.cancelled.size(), 1);
    QVERIFY(rig.server.files.isEmpty());
    // file_offer messages in the chat bytes are counted, 100 ms are allowed to pass, and the count
    // is checked again, so a cancelled upload must not be queued anew.
    const qsizetype offers_before = rig.server.chat_bytes.count("file_offer");
    QTest::qWait(100);
    QCOMPARE(rig.server.chat_bytes.count("file_offer"), offers_before); // not offered again
    QCOMPARE(rig.outcomes.size(), 1);
}

void TestFileTransfers::cancelled_download_removes_its_part() {
    FileServer::Switches hold;
    // The server pauses after 1 MiB, so progress settles at exactly kMiB with the part on disk.
    hold.hold_download_at = kMiB;
    Rig rig(hold);
    QVERIFY(rig.log_in());
    const QString save = rig.dir.filePath(QStringLiteral("down.bin"));
    const auto down = rig.files.download(rig.server.add_file(random_bytes(3 * kMiB, 8)), save);
    QTRY_VERIFY(!rig.progress.value(down).isEmpty() && rig.progress.value(down).last() == kMiB);
    QVERIFY(QFile::exists(save + ".part"));
    rig.files.cancel(down);
    QVERIFY(rig.wait(down));
    QCOMPARE(rig.outcomes[down].message, QStringLiteral("已取消"));
    // Removing the part may come after finished, hence QTRY.
    QTRY_VERIFY(!QFile::exists(save + ".part"));
    QVERIFY(!QFile::exists(save));
}

void TestFileTransfers::preview_is_fetched_into_memory() {
    Rig rig;
    QVERIFY(rig.log_in());
    const QByteArray preview = random_bytes(20000, 9);
    protocol::FileMember picture = rig.server.add_file(random_bytes(100, 10), "a.png");
    // Width, height and a preview id are set together so that the member counts as a picture.
    picture.width = picture.height = 640;
    picture.preview = rig.server.add_file(preview).id;
    QSignalSpy fetched(&rig.files, &FileTransfers::preview_fetched);
    const auto id = rig.files.fetch_preview(picture);
    QVERIFY(rig.wait(id));
    QVERIFY(rig.outcomes[id].ok);
    QCOMPARE(fetched.size(), 1);
    // preview_fetched carries the preview id and its bytes in memory. Nothing is saved to disk.
    QCOMPARE(fetched[0][0].toString(), picture.preview);
    QVERIFY(fetched[0][1].toByteArray() == preview);

    // A "preview" larger than any preview may be is not taken.
    picture.preview = rig.server.add_file(random_bytes(protocol::kMaxPreviewBytes + 4, 11)).id;
    const auto big = rig.files.fetch_preview(picture);
    QVERIFY(rig.wait(big));
    QVERIFY(!rig.outcomes[big].ok);
    QCOMPARE(fetched.size(), 1);
}

void TestFileTransfers::plain_server_hears_nothing_new() {
    FileServer::Switches plain;
    // With no limit in the login answer the client treats the server as taking no files, and
    // max_file_bytes() reads nullopt.
    plain.max_file_bytes = std::nullopt;
    Rig rig(plain);
    QVERIFY(rig.log_in());
    QCOMPARE(rig.files.max_file_bytes(), std::nullopt);
    QList<FileTransfers::Id> ids;
    ids << rig.files.upload(upload_of({}, "bytes"));
    ids << rig.files.download(rig.server.add_file("abc"), rig.dir.filePath("x"));
    protocol::FileMember picture = rig.server.add_file("p");
    picture.width = picture.height = 1;
    picture.preview = picture.id;
    ids << rig.files.fetch_preview(picture);
    // Even the cancelled upload finishes with the same text, not the cancel text.
    rig.files.cancel(ids.first());
    for (const auto id : ids) {
        QVERIFY(rig.wait(id));
        QCOMPARE(rig.outcomes[id].message, QStringLiteral("服务器不接收文件"));
    }
    // A drop and a new login change nothing either.
    QVERIFY(rig.drop_and_return());
    QTest::qWait(50);
    const QByteArray login =
        nuvra::connection::write(protocol::login(QStringLiteral("alice"), QStringLiteral("pw")));
    // Across both connections the server heard only the two logins. No file message was sent
    // before or after the drop.
    QCOMPARE(rig.server.chat_bytes, login + login);
    QCOMPARE(rig.server.connections, 2);
}

void TestFileTransfers::destroyed_mid_transfer_lets_go_at_once() {
    FileServer::Switches hold;
    hold.hold_download_at = kMiB;
    Rig rig(hold);
    QVERIFY(rig.log_in());
    const QString save = rig.dir.filePath(QStringLiteral("down.bin"));
    // The hold at 1 MiB leaves the download blocked mid-transfer when the owner is destroyed.
    const auto down = rig.files.download(rig.server.add_file(random_bytes(2 * kMiB, 13)), save);
    QTRY_VERIFY(!rig.progress.value(down).isEmpty() && rig.progress.value(down).last() == kMiB);
    // The worker waits in a read with a long clock: the shutdown, not the clock, ends it.
    const int before = rig.server.closed;
    // Destroys FileTransfers. The files reference must not be used after this.
    rig.owned.reset();
    // The server sees its transfer connection closed promptly, well inside the QTRY timeout.
    QTRY_COMPARE(rig.server.closed, before + 1);
    QVERIFY(!rig.outcomes.contains(down)); // nothing is told from a destructor
}

// Runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestFileTransfers)
#include "tst_file_transfers.moc"

// Files through the real server on real sockets: offers and tickets on the chat connection,
// the bytes on transfer connections, the file's line, and what is left after a failure.

#include "connection/protocol.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/chat_server.h"
#include "server/file_folder_store.h"
#include "server/file_pruner.h"
#include "server/sqlite_history_store.h"
#include "server/tls_config.h"
#include "support/chat_peer.h"
#include "support/server_process.h"
#include "support/sqlite_file.h"
#include "support/test_pki.h"
#include "support/transfer_peer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace nuvra::server;
namespace protocol = nuvra::connection::protocol;
using nuvra::connection::Message;
using nuvra::support::ChatPeer;
using nuvra::support::connect_to;
using nuvra::support::TransferPeer;

// Runs a real ChatServer on a local port and checks how files travel through it. Offers, fetches
// and cancels go over a ChatPeer's chat connection and come back as tickets or refusals. Each
// ticket's token then opens a TransferPeer connection that carries the bytes. Each test builds its
// own server with start() or start_pair(), logs users into the fixed _peers slots, and checks both
// the broadcast file line and what the FolderFileStore holds afterwards. STEP wraps a helper call
// and returns from the calling test as soon as that helper has recorded a failure, so later steps
// never run on a broken setup.
#define STEP(call)                                                                                 \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (0)

namespace {

// The one refusal text expected for an id that was never issued, for a private file asked for by a
// third user, and for a file a moderator deleted; comparing against it checks that these cases
// cannot be told apart.
const QString kNoSuchFile = QStringLiteral("文件不存在或已过期");

// Seeded pseudo-random bytes, taking the low byte of each 32-bit draw. The same size and seed
// always give the same bytes, so a data row and its test body can each build identical content, as
// both do with bytes_of(4000, 9).
QByteArray bytes_of(qsizetype size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : out)
        c = char(gen.generate() & 0xff);
    return out;
}

// Lowercase hex SHA-256, the form used both in offers and in the UploadKey the store indexes
// partial uploads by.
QString sha256_of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Size and hash are taken from `content`, so uploading exactly `content` passes the server's
// check. The ref goes into the name, so each offer's name differs. An empty `to` makes the file
// public; otherwise it goes privately to that user.
protocol::FileOffer offer_of(qint64 ref, const QByteArray& content, const QString& to = {}) {
    protocol::FileOffer o;
    o.ref = ref;
    o.name = QStringLiteral("报告 %1.pdf").arg(ref);
    o.size = content.size();
    o.sha256 = sha256_of(content);
    o.mime = QStringLiteral("application/pdf");
    o.to = to;
    return o;
}

// Compact JSON text, so whole objects can be compared as strings with readable failure output;
// QJsonObject keeps keys sorted, so the order in which fields were inserted does not matter.
QString text(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Encodes the message the way it goes on the wire and parses it back, so a message built by a
// protocol helper compares in the same form as one received from the server.
QString text(const Message& m) {
    return text(QJsonDocument::fromJson(nuvra::connection::write(m)).object());
}

} // namespace

// Fixture for every test: init() makes three fresh peers (slot 0 alice, 1 bob, 2 carol by use) and
// cleanup() tears down peers, server and stores in that order before wiping the shared folder.
class TestFileTransfer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void upload_then_fetch_data();
    void upload_then_fetch();
    void private_file_is_unknown_to_others();
    void picture_with_its_preview();
    void refusals_data();
    void refusals();
    void failed_upload_leaves_nothing_data();
    void failed_upload_leaves_nothing();
    void cancelled_upload_leaves_nothing();
    void cut_upload_resumes();
    void download_from_an_offset();
    void token_is_used_once();
    void replayed_in_history();
    void history_column_added_to_an_older_file();
    void pruned_with_its_line();
    void deleted_by_a_moderator();
    void server_without_files();
    void over_tls();
    void program_options_data();
    void program_options();

private:
    // Opens the account and history stores on one chat.sqlite, creates alice, bob and carol (carol
    // as moderator), and listens on a free local port. With `with_files` false no file store is
    // attached and _files stays null.
    void start(const Room::FileLimits& files = {}, bool with_files = true);
    // Logs `user` in with password "pw-" + user and checks that the login answer advertises the
    // file limit only when files are kept.
    void log_in(ChatPeer& peer, const QString& user);
    // The server started, alice and bob logged in, alice's notices of it taken.
    void start_pair();
    // An offer of `content` as `ref`, and its transfer connection open and ready.
    void open_upload(ChatPeer& from, qint64 ref, const QByteArray& content, TransferPeer& t);
    // An offer answered with a ticket, the bytes sent and done: the ticket.
    QJsonObject upload(ChatPeer& peer, const protocol::FileOffer& offer, const QByteArray& content);
    // Fetches `file` under `ref` and returns its bytes. On a missing ticket or a transfer that is
    // not ready, it returns a readable description instead, so comparing the result with the
    // expected content fails and shows why.
    QByteArray download(ChatPeer& peer, const QString& file, qint64 ref);
    // Reads messages until one of `type` arrives, dropping all others on the way; messages read
    // past are lost to later calls.
    QJsonObject next_of_type(ChatPeer& peer, const QString& type);
    // True only if the store lists no entries, counts no bytes and has nothing left in its partial
    // folder; an error from entries_after counts as something kept.
    bool nothing_kept();

    // Certificates and CA file for over_tls.
    nuvra::support::TestPki _pki;
    // Holds both databases and the files folder; cleanup() empties it between tests rather than
    // making a new one.
    QTemporaryDir _dir;
    std::unique_ptr<AccountStore> _accounts;
    std::unique_ptr<SqliteHistoryStore> _history;
    std::unique_ptr<FolderFileStore> _files;
    std::unique_ptr<ChatServer> _server;
    ChatPeer* _alice = nullptr;
    // Created fresh in init(); tests take references into these slots, so they must not be reset
    // during a test.
    std::unique_ptr<ChatPeer> _peers[3];
};

void TestFileTransfer::initTestCase() {
    // Hides the server's info logging so test output shows only failures and warnings.
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
}

void TestFileTransfer::init() {
    QVERIFY(_dir.isValid());
    for (auto& peer : _peers)
        peer = std::make_unique<ChatPeer>();
}

// Peers go first so their sockets close while the server still exists; the server goes before the
// stores it was given by reference. The folder is then removed and made again empty, so the next
// start() opens a new database.
void TestFileTransfer::cleanup() {
    for (auto& peer : _peers)
        peer.reset();
    _server.reset();
    _files.reset();
    _history.reset();
    _accounts.reset();
    QDir(_dir.path()).removeRecursively();
    QDir().mkpath(_dir.path());
}

// Every open() here returns a false value on success, which is why each call is checked with `!`.
// Port 0 asks the system for any free port, read back later with _server->port().
void TestFileTransfer::start(const Room::FileLimits& limits, bool with_files) {
    ChatServer::Limits server_limits;
    server_limits.room.moderators = {"carol"};
    _accounts = std::make_unique<AccountStore>(AccountStore::HashCost::minimal(),
                                               AccountStore::Mode::Inline);
    QVERIFY(!_accounts->open(_dir.filePath("chat.sqlite")));
    // The creation callbacks are ignored; Inline mode and the minimal hash cost keep account
    // creation quick.
    for (const QString name : {"alice", "bob", "carol"})
        _accounts->create(name, "pw-" + name, this, [](const AccountStore::Result&) {});
    _history = std::make_unique<SqliteHistoryStore>(Retention{});
    // History shares chat.sqlite with the accounts.
    QVERIFY(!_history->open(_dir.filePath("chat.sqlite")));
    _server = std::make_unique<ChatServer>(*_accounts, server_limits);
    _server->keep_history(*_history);
    if (with_files) {
        _files = std::make_unique<FolderFileStore>();
        QVERIFY(!_files->open(_dir.filePath("files")));
        // `limits` applies only here; a default FileLimits gives the default maximum, which
        // over_tls expects to be 20 × 1024 × 1024 = 20971520 bytes.
        _server->keep_files(*_files, limits);
    }
    QVERIFY(!_server->listen(QHostAddress(QHostAddress::LocalHost), 0));
}

void TestFileTransfer::start_pair() {
    STEP(start());
    STEP(log_in(*_peers[0], "alice"));
    STEP(log_in(*_peers[1], "bob"));
    // Drains alice's notices of bob's arrival, so later reads on her connection start at what the
    // test itself causes.
    _peers[0]->collect(50);
}

// Stops after the transfer connection says transfer_ready, leaving `t` open so the test decides
// what bytes to send next.
void TestFileTransfer::open_upload(ChatPeer& from, qint64 ref, const QByteArray& content,
                                   TransferPeer& t) {
    from.send(protocol::file_offer(offer_of(ref, content)));
    const QJsonObject ticket = next_of_type(from, "file_ticket");
    QVERIFY(t.open(_server->port(), ticket.value("token").toString()));
    QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_ready"));
}

void TestFileTransfer::log_in(ChatPeer& peer, const QString& user) {
    QVERIFY(peer.log_in(_server->port(), protocol::login(user, "pw-" + user)));
    // The login answer is the first message in the inbox.
    const QJsonObject answer = peer.inbox().first();
    // A missing max_file_bytes reads as -1, which is what a server without files must give.
    QCOMPARE(answer.value("max_file_bytes").toInteger(-1),
             _files ? _server->room().file_limits().max_file_bytes : -1);
    // Drops whatever follows the login answer, such as user list notices.
    peer.collect(50);
}

// Waits through peer.next(); when nothing more arrives, it returns an object whose type names
// that, so a failing comparison says so instead of hanging.
QJsonObject TestFileTransfer::next_of_type(ChatPeer& peer, const QString& type) {
    for (;;) {
        const auto m = peer.next();
        if (!m)
            return {{"type", "(nothing arrived)"}};
        if (m->value("type").toString() == type)
            return *m;
    }
}

// Returns the ticket when everything went as expected. Otherwise it returns the first unexpected
// object, so a caller checking for "file_ticket" sees what came instead.
QJsonObject TestFileTransfer::upload(ChatPeer& peer, const protocol::FileOffer& offer,
                                     const QByteArray& content) {
    peer.send(protocol::file_offer(offer));
    const QJsonObject ticket = next_of_type(peer, "file_ticket");
    // A fresh upload must start at offset 0; a nonzero offset means the server held a part of
    // these bytes from earlier.
    if (ticket.value("offset").toInteger(-1) != 0)
        return {{"type", "bad ticket"}, {"ticket", ticket}};
    TransferPeer t;
    t.open(_server->port(), ticket.value("token").toString());
    const QJsonObject ready = t.answer();
    // The ready answer must hold exactly these three fields, with the offset and the declared
    // size.
    if (ready != QJsonObject{{"type", "transfer_ready"}, {"offset", 0}, {"size", offer.size}})
        return ready;
    t.send(content);
    const QJsonObject done = t.answer();
    if (done != QJsonObject{{"type", "transfer_done"}})
        return done;
    // The server closes the transfer connection after transfer_done; waiting for that keeps the
    // connection's end from overlapping the next step.
    t.wait_closed();
    return ticket;
}

QByteArray TestFileTransfer::download(ChatPeer& peer, const QString& file, qint64 ref) {
    peer.send(protocol::file_fetch(ref, file));
    const QJsonObject ticket = next_of_type(peer, "file_ticket");
    // A refusal carries no matching "file" value, which is why the file field is checked rather
    // than the type alone.
    if (ticket.value("file").toString() != file)
        return "no ticket: " + text(ticket).toUtf8();
    TransferPeer t;
    t.open(_server->port(), ticket.value("token").toString());
    const QJsonObject ready = t.answer();
    if (ready.value("type").toString() != "transfer_ready")
        return "not ready: " + text(ready).toUtf8();
    return t.rest();
}

bool TestFileTransfer::nothing_kept() {
    // Ten entries is more than any test creates, so an empty first page means the store has no
    // entries at all.
    const auto entries = _files->entries_after({}, 10);
    const auto total = _files->total();
    // The folder where upload bytes wait until the upload is committed.
    const QStringList partial = QDir(_dir.filePath("files/partial")).entryList(QDir::Files);
    return entries && entries->empty() && total == 0 && partial.isEmpty();
}

void TestFileTransfer::upload_then_fetch_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("privately");
    // Zero bytes: the offer, ticket and line still happen with nothing sent on the transfer.
    QTest::newRow("empty") << qsizetype(0) << false;
    QTest::newRow("small") << qsizetype(1000) << false;
    // Several chunks, and more than the desk writes ahead of its reader.
    QTest::newRow("3 MiB") << qsizetype(3 * 1024 * 1024 + 17) << false;
    QTest::newRow("private") << qsizetype(70'000) << true;
}

// The line reaches both, after the bytes are in, with its member; the other fetches the
// very bytes.
void TestFileTransfer::upload_then_fetch() {
    QFETCH(qsizetype, size);
    QFETCH(bool, privately);
    STEP(start_pair());
    ChatPeer& alice = *_peers[0];
    ChatPeer& bob = *_peers[1];
    const QByteArray content = bytes_of(size, 7);
    const auto offer = offer_of(1, content, privately ? QStringLiteral("BOB") : QString());
    const QJsonObject ticket = upload(alice, offer, content);
    QCOMPARE(ticket.value("type").toString(), QStringLiteral("file_ticket"));
    const QString type = privately ? "private" : "message";
    // Sender and recipient both get the line, and for a private file it arrives as a "private"
    // message.
    for (ChatPeer* peer : {&alice, &bob}) {
        const QJsonObject line = next_of_type(*peer, type);
        QCOMPARE(line.value("content").toString(), protocol::file_line_text(offer.name, size));
        const auto member = protocol::read_file_member(line.value("file"));
        QVERIFY2(member, qPrintable(text(line)));
        QCOMPARE(member->id, ticket.value("file").toString());
        QCOMPARE(member->size, qint64(size));
        QCOMPARE(member->sha256, offer.sha256);
        QCOMPARE(member->name, offer.name);
        if (privately)
            QCOMPARE(line.value("to").toString(), QStringLiteral("bob"));
    }
    // Any ref works; 5 only has to match nothing else pending on bob's connection.
    const QByteArray fetched = download(bob, ticket.value("file").toString(), 5);
    QCOMPARE(fetched.size(), content.size());
    QVERIFY(fetched == content);
}

// A private file's id is to a third user what an id that never was is.
void TestFileTransfer::private_file_is_unknown_to_others() {
    STEP(start());
    ChatPeer& alice = *_peers[0];
    ChatPeer& carol = *_peers[2];
    STEP(log_in(alice, "alice"));
    STEP(log_in(carol, "carol"));
    const QByteArray content = bytes_of(500, 3);
    // Sent privately to bob, who is not logged in here; only alice and bob may fetch it.
    const QJsonObject ticket = upload(alice, offer_of(1, content, "bob"), content);
    QCOMPARE(ticket.value("type").toString(), QStringLiteral("file_ticket"));
    // Takes alice's copy of the private line off her connection before the later download.
    next_of_type(alice, "private");
    const QString id = ticket.value("file").toString();
    carol.send(protocol::file_fetch(8, id));
    const QJsonObject refused = next_of_type(carol, "file_refused");
    // Thirty-two zeros, an id no upload produced, used to compare against the private file's
    // refusal.
    carol.send(protocol::file_fetch(9, QString(32, u'0')));
    const QJsonObject unknown = next_of_type(carol, "file_refused");
    QCOMPARE(refused.value("message").toString(), kNoSuchFile);
    // Both refusals carry the same text, so carol cannot learn that a private file with that id
    // exists.
    QCOMPARE(refused.value("message"), unknown.value("message"));
    // The refusal echoes the ref of the fetch it answers.
    QCOMPARE(refused.value("ref").toInt(), 8);
    // Its sender may.
    QVERIFY(download(alice, id, 10) == content);
}

// The preview the sender made is a file of its own, named in the line, fetched by its id.
void TestFileTransfer::picture_with_its_preview() {
    STEP(start_pair());
    ChatPeer& alice = *_peers[0];
    ChatPeer& bob = *_peers[1];
    const QByteArray content = bytes_of(9000, 12);
    // The standard eight-byte PNG signature followed by random bytes, so the preview looks like a
    // PNG at its start.
    const QByteArray preview = QByteArray("\x89PNG\r\n\x1a\n", 8) + bytes_of(700, 13);
    auto offer = offer_of(1, content);
    offer.mime = QStringLiteral("image/png");
    // A picture offer declares its dimensions and carries its preview bytes in the offer itself,
    // not over the transfer connection.
    offer.picture = protocol::PictureOffer{1920, 1080, preview};
    QCOMPARE(upload(alice, offer, content).value("type").toString(), QStringLiteral("file_ticket"));
    const QJsonObject line = next_of_type(bob, "message");
    const auto member = protocol::read_file_member(line.value("file"));
    QVERIFY2(member, qPrintable(text(line)));
    QCOMPARE(member->width, 1920);
    QCOMPARE(member->height, 1080);
    QVERIFY(!member->preview.isEmpty());
    // The preview is stored as a separate file with its own id, fetched with download() just like
    // the picture itself.
    QVERIFY(member->preview != member->id);
    QVERIFY(download(bob, member->preview, 2) == preview);
    QVERIFY(download(bob, member->id, 3) == content);
}

// Each row sends an optional first file, then offers `second`; an empty message means the second
// offer must be accepted.
void TestFileTransfer::refusals_data() {
    QTest::addColumn<qint64>("first");  // a file sent first, 0 for none
    QTest::addColumn<qint64>("second"); // the one refused
    QTest::addColumn<QString>("to");
    QTest::addColumn<qint64>("quota");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("message");
    // One MiB, far above every row's sizes, so only the limit a row lowers can take effect.
    const qint64 big = 1 << 20;
    // Over the 2999-byte maximum set in refusals() by one byte; the expected text shows that limit
    // as 2.9 KB.
    QTest::newRow("too large") << qint64(0) << qint64(3000) << QString() << big << big
                               << "文件超过 2.9 KB 的上限，未发送";
    QTest::newRow("at the size") << qint64(0) << qint64(2999) << QString() << big << big << "";
    // 2500 already held plus 2500 offered is 5000, one byte over a quota of 4999; the row one
    // below gives a quota of 5000 and is accepted.
    QTest::newRow("quota") << qint64(2500) << qint64(2500) << QString() << qint64(4999) << big
                           << "你的文件空间已满（上限 4.9 KB），未发送";
    QTest::newRow("at the quota") << qint64(2500) << qint64(2500) << QString() << qint64(5000)
                                  << big << "";
    // 2500 held plus 2000 offered is 4500, over a server total of 4000, while alice's own quota is
    // still big.
    QTest::newRow("total") << qint64(2500) << qint64(2000) << QString() << big << qint64(4000)
                           << "服务器的文件空间已满，未发送";
    // A private offer to a name with no account is refused before any bytes move.
    QTest::newRow("unknown user") << qint64(0) << qint64(10) << "nobody" << big << big
                                  << "用户 nobody 不存在，文件未发送";
}

void TestFileTransfer::refusals() {
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    QFETCH(QString, to);
    QFETCH(qint64, quota);
    QFETCH(qint64, total);
    QFETCH(QString, message);
    Room::FileLimits limits;
    // 2999 bytes, so the "at the size" row is at the limit and "too large" is one byte past it.
    limits.max_file_bytes = 3000 - 1;
    limits.quota = quota;
    limits.total = total;
    STEP(start(limits));
    ChatPeer& alice = *_peers[0];
    STEP(log_in(alice, "alice"));
    if (first > 0) {
        const QByteArray content = bytes_of(first, 1);
        QCOMPARE(upload(alice, offer_of(1, content), content).value("type").toString(),
                 QStringLiteral("file_ticket"));
        // Waits for the first file's line, which comes after the upload has finished, so its bytes
        // count toward quota and total before the second offer.
        next_of_type(alice, "message");
    }
    alice.send(protocol::file_offer(offer_of(2, bytes_of(second, 2), to)));
    if (message.isEmpty()) {
        // Accepted offers are answered with a ticket carrying the offer's ref.
        QCOMPARE(next_of_type(alice, "file_ticket").value("ref").toInt(), 2);
        return;
    }
    const QJsonObject refused = next_of_type(alice, "file_refused");
    // The whole refusal must match, ref and message text alike.
    QCOMPARE(text(refused), text(protocol::file_refused(2, message)));
}

void TestFileTransfer::failed_upload_leaves_nothing_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("message");
    const QByteArray content = bytes_of(4000, 9);
    QByteArray wrong = content;
    // Flipping one bit keeps the size right but changes the hash, so the mismatch only shows once
    // every byte is in.
    wrong[100] = char(wrong[100] ^ 1);
    QTest::newRow("sha256 mismatch") << wrong << "文件校验失败（SHA-256 不符），未发送";
    // Five bytes past the declared size.
    QTest::newRow("more than the size")
        << content + QByteArray("extra") << "上传的数据超过了文件的大小，未发送";
}

// Refused, and nobody sees anything of it; nothing of it is kept.
void TestFileTransfer::failed_upload_leaves_nothing() {
    QFETCH(QByteArray, sent);
    QFETCH(QString, message);
    STEP(start_pair());
    ChatPeer& alice = *_peers[0];
    ChatPeer& bob = *_peers[1];
    const QByteArray content = bytes_of(4000, 9);
    TransferPeer t;
    // The offer declares the true content's size and hash; the row's `sent` is what actually goes
    // over the wire.
    STEP(open_upload(alice, 1, content, t));
    t.send(sent);
    // The failure arrives on the transfer connection with the exact text, and the server then
    // closes it.
    QCOMPARE(text(t.answer()), text(protocol::transfer_failed(message)));
    QVERIFY(t.wait_closed());
    // Bob may see user list updates but nothing about the file, not even a line.
    for (const QJsonObject& m : bob.collect(200)) {
        if (m.value("type") != "user_list")
            QFAIL(qPrintable(text(m)));
    }
    QVERIFY(nothing_kept());
}

// Given up halfway: the transfer ends, nothing is said or kept.
void TestFileTransfer::cancelled_upload_leaves_nothing() {
    STEP(start_pair());
    ChatPeer& alice = *_peers[0];
    ChatPeer& bob = *_peers[1];
    const QByteArray content = bytes_of(100'000, 4);
    TransferPeer t;
    STEP(open_upload(alice, 3, content, t));
    t.send(content.left(40'000));
    // Waits until the server holds the first 40,000 bytes under the upload's key (sender, hash,
    // size), so the cancel lands in the middle of the upload rather than before any bytes have
    // arrived.
    QTRY_COMPARE(_files->held({"alice", sha256_of(content), content.size()}), 40'000);
    // The cancel travels over the chat connection and is matched by the offer's ref, 3; the server
    // then ends the separate transfer connection.
    alice.send(protocol::file_cancel(3));
    QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_failed"));
    QVERIFY(t.wait_closed());
    for (const QJsonObject& m : bob.collect(200)) {
        if (m.value("type") != "user_list")
            QFAIL(qPrintable(text(m)));
    }
    QVERIFY(nothing_kept());
}

// Cut halfway: the next offer of the same file gets what is held, and the rest completes it.
void TestFileTransfer::cut_upload_resumes() {
    STEP(start_pair());
    ChatPeer& alice = *_peers[0];
    ChatPeer& bob = *_peers[1];
    const QByteArray content = bytes_of(2 * 1024 * 1024 + 5, 11);
    // The same key as the store's, so held() reports progress for this exact upload.
    const UploadKey key{"alice", sha256_of(content), content.size()};
    alice.send(protocol::file_offer(offer_of(1, content)));
    const QJsonObject first = next_of_type(alice, "file_ticket");
    {
        TransferPeer t;
        QVERIFY(t.open(_server->port(), first.value("token").toString()));
        QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_ready"));
        t.send(content.left(1'500'000));
        QTRY_COMPARE(_files->held(key), 1'500'000);
        // Drops the connection without a message, leaving 1,500,000 bytes held in the store.
        t.cut();
    }
    for (const QJsonObject& m : bob.collect(200)) {
        if (m.value("type") != "user_list")
            QFAIL(qPrintable(text(m)));
    }
    // A new ref with the same content gives the same key, so the server offers to resume.
    alice.send(protocol::file_offer(offer_of(2, content)));
    const QJsonObject second = next_of_type(alice, "file_ticket");
    // 2 × 1024 × 1024 + 5 = 2,097,157 bytes in all, so 597,157 remain to be sent.
    QCOMPARE(second.value("offset").toInteger(), 1'500'000);
    TransferPeer t;
    QVERIFY(t.open(_server->port(), second.value("token").toString()));
    // The ready answer names both the resume offset and the full size.
    QCOMPARE(text(t.answer()), text(protocol::transfer_ready(1'500'000, content.size())));
    t.send(content.mid(1'500'000));
    QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_done"));
    const QJsonObject line = next_of_type(bob, "message");
    // The file in the line is the one from the second ticket.
    QCOMPARE(line.value("file").toObject().value("id").toString(), second.value("file").toString());
    QVERIFY(download(bob, second.value("file").toString(), 4) == content);
}

void TestFileTransfer::download_from_an_offset() {
    STEP(start());
    ChatPeer& alice = *_peers[0];
    STEP(log_in(alice, "alice"));
    const QByteArray content = bytes_of(10'000, 5);
    const QJsonObject ticket = upload(alice, offer_of(1, content), content);
    next_of_type(alice, "message");
    alice.send(protocol::file_fetch(2, ticket.value("file").toString()));
    const QJsonObject fetch = next_of_type(alice, "file_ticket");
    // A fetch ticket starts at 0; the downloader picks its own start when it opens the transfer.
    QCOMPARE(fetch.value("offset").toInteger(), 0);
    TransferPeer t;
    // Asks to start at byte 6,000, so only the last 4,000 bytes of the 10,000 follow.
    QVERIFY(t.open(_server->port(), fetch.value("token").toString(), 6'000));
    QCOMPARE(text(t.answer()), text(protocol::transfer_ready(6'000, 10'000)));
    QVERIFY(t.rest() == content.mid(6'000));
}

// The upload already used the ticket's token, so opening with it again must fail exactly like a
// token that never existed.
void TestFileTransfer::token_is_used_once() {
    STEP(start());
    ChatPeer& alice = *_peers[0];
    STEP(log_in(alice, "alice"));
    const QByteArray content = bytes_of(100, 5);
    const QJsonObject ticket = upload(alice, offer_of(1, content), content);
    const QString failed = text(protocol::transfer_failed("传输凭证无效或已过期"));
    for (const QString& token :
         {ticket.value("token").toString(), QStringLiteral("no-such-token")}) {
        TransferPeer t;
        QVERIFY(t.open(_server->port(), token));
        QCOMPARE(text(t.answer()), failed);
        QVERIFY(t.wait_closed());
    }
    // Each refused transfer connection is dropped on the server side, bringing the count back to
    // zero.
    QTRY_COMPARE(_server->transfers(), 0);
}

// Asked for again later, the line comes with its member.
void TestFileTransfer::replayed_in_history() {
    STEP(start());
    ChatPeer& alice = *_peers[0];
    STEP(log_in(alice, "alice"));
    const QByteArray content = bytes_of(100, 6);
    const QJsonObject ticket = upload(alice, offer_of(1, content), content);
    // The live line, kept to compare with its replay.
    const QJsonObject live = next_of_type(alice, "message");
    ChatPeer& bob = *_peers[1];
    // Bob joins after the line was sent, so he can only get it from history.
    STEP(log_in(bob, "bob"));
    bob.send(protocol::history_request(std::nullopt, 10));
    QJsonObject replayed = next_of_type(bob, "message");
    // Replayed lines are marked as history, and the file member must equal the live one.
    QCOMPARE(replayed.value("history").toBool(), true);
    QCOMPARE(replayed.value("file"), live.value("file"));
    QCOMPARE(replayed.value("file").toObject().value("id").toString(),
             ticket.value("file").toString());
}

// A history file from before files: the column is added, old lines read as before.
void TestFileTransfer::history_column_added_to_an_older_file() {
    // Builds a history table with the columns it had before files were added.
    const QString path = _dir.filePath("old.sqlite");
    QVERIFY(nuvra::support::sql_column(
        path, "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL,"
              " sender TEXT NOT NULL COLLATE NOCASE, recipient TEXT COLLATE NOCASE,"
              " content TEXT NOT NULL, timestamp TEXT NOT NULL,"
              " delivered INTEGER NOT NULL DEFAULT 1)"));
    QVERIFY(nuvra::support::sql_column(
        path, "INSERT INTO history (at, sender, content, timestamp) VALUES (1, 'bob', 'hi', 't')"));
    SqliteHistoryStore store{Retention{}};
    // Opening the old file must succeed and add the file column.
    QVERIFY(!store.open(path));
    const QString member = R"({"id":"f1","name":"a.txt","size":1,"mime":"text/plain","sha256":")" +
                           QString(64, u'a') + R"("})";
    // The last argument stores the file member as JSON text alongside the line.
    QVERIFY(store.append("alice", {}, "📎 a.txt (1 B)", "t", true, member));
    const auto lines = store.lines("alice", 0, 100, 10);
    QVERIFY(lines);
    // The test expects the appended line at index 0 and the older line at index 1.
    QCOMPARE(lines->size(), std::size_t(2));
    QCOMPARE(lines->at(0).file, member);
    // The line written before the column existed reads back with an empty file member.
    QCOMPARE(lines->at(1).file, QString());
    QCOMPARE(lines->at(1).content, QStringLiteral("hi"));
}

// An entry whose line is gone goes; its content goes once nothing names it.
void TestFileTransfer::pruned_with_its_line() {
    SqliteHistoryStore history{Retention{}};
    // An in-memory database is enough here, since the pruner only needs to check whether lines
    // exist.
    QVERIFY(!history.open(":memory:"));
    FolderFileStore files;
    QVERIFY(!files.open(_dir.filePath("pruned")));
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    // A real line for the kept entry to point at.
    const auto line = history.append("alice", {}, "📎", "t", true);
    QVERIFY(line);
    const QByteArray content = bytes_of(50, 1);
    const UploadKey key{"alice", sha256_of(content), content.size()};
    // The bytes go in at offset 0 and are then committed as stored content under their hash.
    QVERIFY(files.append(key, 0, content, t0));
    QVERIFY(files.commit(key, t0));
    // Entry "a" points to the line that exists; entry "b", built from it, points five ids past it,
    // where no line exists.
    FileEntry kept{"a", key.sha256, key.size, "a", "x/y", "alice", {}, 0, 0, {}, line->id, t0};
    FileEntry gone = kept;
    gone.id = "b";
    gone.line = line->id + 5;
    QVERIFY(files.add_entry(kept));
    QVERIFY(files.add_entry(gone));
    FilePruner pruner(files, history);
    const QDateTime later = t0.addSecs(3600);
    // The pruner reads time only through this clock, fixed one hour after the entries were made.
    pruner.set_clock([&] { return later; });
    // The first step drops "b"; the content stays because "a" still names its hash.
    pruner.step();
    const auto left = files.entries_after({}, 10);
    QVERIFY(left);
    QCOMPARE(left->size(), std::size_t(1));
    QCOMPARE(left->front().id, QStringLiteral("a"));
    QCOMPARE(files.has_content(key.sha256), true);
    // Once the last entry naming the content is dropped by hand, the next step removes the content
    // and the total falls to zero.
    QVERIFY(files.drop_entry("a"));
    pruner.step();
    QCOMPARE(files.has_content(key.sha256), false);
    QCOMPARE(files.total(), 0);
}

// Gone for everyone: its line replays without the member, and its id is unknown.
void TestFileTransfer::deleted_by_a_moderator() {
    STEP(start());
    ChatPeer& alice = *_peers[0];
    // Carol is a moderator, set in start().
    ChatPeer& carol = *_peers[2];
    STEP(log_in(alice, "alice"));
    STEP(log_in(carol, "carol"));
    const QByteArray content = bytes_of(300, 8);
    const QJsonObject ticket = upload(alice, offer_of(1, content), content);
    const QJsonObject line = next_of_type(carol, "message");
    nuvra::connection::ModerationAction remove;
    remove.kind = nuvra::connection::ModerationAction::Kind::Delete;
    // The line id the moderator deletes.
    remove.id = line.value("id").toInteger();
    carol.send(protocol::moderate(remove));
    // Alice's notification shows the deletion has been handled before she asks for the file.
    next_of_type(alice, "notification");
    alice.send(protocol::file_fetch(2, ticket.value("file").toString()));
    QCOMPARE(next_of_type(alice, "file_refused").value("message").toString(), kNoSuchFile);
    alice.send(protocol::history_request(std::nullopt, 10));
    const QJsonObject replayed = next_of_type(alice, "message");
    QCOMPARE(replayed.value("deleted").toBool(), true);
    // The replayed line is marked deleted and carries no file member.
    QVERIFY(!replayed.contains("file"));
}

// Without files: the login answer says nothing of them, a file request is ignored as any
// unknown one, and a transfer's first message is a request before logging in.
void TestFileTransfer::server_without_files() {
    STEP(start({}, false));
    ChatPeer& alice = *_peers[0];
    STEP(log_in(alice, "alice"));
    // Both file requests get no answer at all.
    alice.send(protocol::file_offer(offer_of(1, bytes_of(10, 1))));
    alice.send(protocol::file_fetch(2, QString(32, u'0')));
    // The server answers in order, so the user_list reply coming back means the two file requests
    // before it were already handled and answered with nothing.
    alice.send(protocol::get_users());
    const QJsonObject first = next_of_type(alice, "user_list");
    Q_UNUSED(first);
    QVERIFY(alice.collect(100).isEmpty());
    TransferPeer t;
    QVERIFY(t.open(_server->port(), "some-token"));
    // Without files the port has no transfer handling, so the first message is read as a chat
    // request from a client that has not logged in.
    QCOMPARE(text(t.answer()), text(protocol::error("请先登录")));
}

// The chat and both transfers over TLS: the transfer's first message is read after the
// handshake, and a download larger than the write bound comes whole.
void TestFileTransfer::over_tls() {
    QVERIFY2(_pki.ok(), qPrintable(_pki.error()));
    STEP(start());
    const auto config = load_tls_config(_pki.server_cert(), _pki.server_key());
    QVERIFY(std::holds_alternative<QSslConfiguration>(config));
    // TLS is switched on after the server is already listening; the test then connects with a TLS
    // socket.
    _server->use_tls(std::get<QSslConfiguration>(config));
    QSslSocket chat;
    nuvra::connection::StreamDecoder decoder;
    QList<QJsonObject> inbox;
    // Decodes whatever arrives into the inbox; StreamDecoder keeps a message split across reads
    // until its last bytes come.
    QObject::connect(&chat, &QSslSocket::readyRead, &chat, [&] {
        for (const QJsonValue& v : decoder.feed(chat.readAll()))
            inbox << v.toObject();
    });
    // Takes inbox messages until one of `type` is found, dropping the others, for at most ten
    // seconds; on timeout it returns an empty object.
    const auto next_of = [&](const QString& type) {
        QJsonObject found;
        QTest::qWaitFor(
            [&] {
                while (!inbox.isEmpty()) {
                    const QJsonObject m = inbox.takeFirst();
                    if (m.value("type").toString() == type) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            10000);
        return found;
    };
    QVERIFY(connect_to(chat, _server->port(), _pki.ca_file()));
    chat.write(nuvra::connection::write(protocol::login("alice", "pw-alice")));
    QCOMPARE(next_of("login_response").value("max_file_bytes").toInteger(), 20971520);
    // Larger than the write bound named above, so the download must span many writes and still
    // arrive whole.
    const QByteArray content = bytes_of(2 * 1024 * 1024 + 3, 21);
    chat.write(nuvra::connection::write(protocol::file_offer(offer_of(1, content))));
    const QJsonObject ticket = next_of("file_ticket");
    {
        TransferPeer t;
        // No start offset; the CA file lets the transfer socket verify the server certificate.
        QVERIFY(t.open(_server->port(), ticket.value("token").toString(), {}, _pki.ca_file()));
        QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_ready"));
        t.send(content);
        QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_done"));
    }
    const QString id = next_of("message").value("file").toObject().value("id").toString();
    QCOMPARE(id, ticket.value("file").toString());
    chat.write(nuvra::connection::write(protocol::file_fetch(2, id)));
    const QJsonObject fetch = next_of("file_ticket");
    TransferPeer t;
    QVERIFY(t.open(_server->port(), fetch.value("token").toString(), {}, _pki.ca_file()));
    QCOMPARE(t.answer().value("type").toString(), QStringLiteral("transfer_ready"));
    QVERIFY(t.rest() == content);
}

void TestFileTransfer::program_options_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("folder"); // under the test's folder; empty: none made
    QTest::addColumn<qint64>("max");     // -1: no files
    // The default folder is the database path with ".files" added; max -1 means the login answer
    // has no file limit.
    QTest::newRow("beside the database")
        << QStringList() << "chat.sqlite.files" << qint64(20971520);
    QTest::newRow("none") << QStringList{"--files", "none"} << "" << qint64(-1);
    QTest::newRow("a folder") << QStringList{"--files", "@/kept", "--max-file-bytes", "1000"}
                              << "kept" << qint64(1000);
    // With no history lines kept, files are off as well and no folder is made.
    QTest::newRow("no history") << QStringList{"--history-lines", "0"} << "" << qint64(-1);
}

// The program itself: where the files go and what its login answer says.
void TestFileTransfer::program_options() {
    QFETCH(QStringList, options);
    QFETCH(QString, folder);
    QFETCH(qint64, max);
    // "@" in an option stands for the test's folder.
    options.replaceInStrings(QStringLiteral("@"), _dir.path());
    nuvra::support::ServerProcess server;
    // A zero port means the program did not start; the message then shows its log.
    const quint16 port = server.start(_dir.filePath("chat.sqlite"), 0, options);
    QVERIFY2(port, qPrintable(server.log_since_start()));
    ChatPeer registering;
    QVERIFY(registering.open(port));
    registering.send(protocol::register_request("alice", "pw-alice"),
                     nuvra::connection::Form::Ascii);
    // The first answer on the registering connection must be the registration result.
    const auto registered = registering.next();
    QVERIFY(registered);
    QCOMPARE(registered->value("status").toString(), QStringLiteral("ok"));
    ChatPeer alice;
    QVERIFY(alice.log_in(port, protocol::login("alice", "pw-alice")));
    QCOMPARE(alice.inbox().first().value("max_file_bytes").toInteger(-1), max);
    // Each folder that can be made must exist exactly when it is the row's expected one, so "none"
    // and "no history" make neither.
    for (const QString& name : {QStringLiteral("chat.sqlite.files"), QStringLiteral("kept")})
        QCOMPARE(QFileInfo(_dir.filePath(name)).isDir(), name == folder);
}

QTEST_MAIN(TestFileTransfer)
#include "tst_file_transfer.moc"

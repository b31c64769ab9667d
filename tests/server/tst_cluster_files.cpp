// Files on two real nuvra-server processes sharing one throwaway PostgreSQL: whichever node
// a file was sent on, any node serves it, and a token handed out on one is taken on the
// other (a balancer may send the transfer connection anywhere).

#include "connection/protocol.h"
#include "server/account_store.h"
#include "server/database.h"
#include "support/chat_peer.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"
#include "support/transfer_peer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace nuvra::server;
namespace protocol = nuvra::connection::protocol;
using nuvra::connection::Message;
using nuvra::support::ChatPeer;
using nuvra::support::PgCluster;
using nuvra::support::ServerProcess;
using nuvra::support::TransferPeer;

namespace {

// Drives two server processes against one PostgreSQL database per test and checks file offers,
// transfers, fetches and refusals across them. init() makes a fresh database, seeds alice, bob and
// carol, and starts nodes A and B on it. cleanup() prints both nodes' logs when a test failed,
// then stops them. Each test logs peers in with join(), sends an offer, reads the file_ticket
// reply, and moves bytes over a separate transfer connection with send_bytes() or fetch_bytes().
// next_of_type() discards unrelated messages, so the order of sends and reads within a test
// matters. kNoSuchFile is the refusal text expected for an id the asker cannot see.
const QString kNoSuchFile = QStringLiteral("文件不存在或已过期");
// How long join() and the tests wait for a user to appear in a peer's newest user_list.
constexpr int kListWaitMs = 10'000;

// Pseudo-random content that depends only on size and seed, so an upload can be compared byte for
// byte with what comes back. Only the low byte of each 32-bit draw is kept.
QByteArray bytes_of(qsizetype size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : out)
        c = char(gen.generate() & 0xff);
    return out;
}

// The size and hex SHA-256 match content, so the bytes that arrive can be checked against the
// offer. ref is put into the name to keep names apart. In these tests an empty to gives a public
// line, and a user name gives a private one.
protocol::FileOffer offer_of(qint64 ref, const QByteArray& content, const QString& to = {}) {
    protocol::FileOffer o;
    o.ref = ref;
    o.name = QStringLiteral("报告 %1.pdf").arg(ref);
    o.size = content.size();
    o.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    o.mime = QStringLiteral("application/pdf");
    o.to = to;
    return o;
}

// Compact JSON of a message, used in failure output and in the error text of fetch_bytes().
QString text(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The next message of that type, those before it dropped.
QJsonObject next_of_type(ChatPeer& peer, const QString& type) {
    // Waits up to 20 seconds for each message. On a timeout it returns a placeholder whose type
    // never matches, so the caller's QCOMPARE fails with a readable value instead of hanging.
    for (;;) {
        const auto m = peer.next(20'000);
        if (!m)
            return {{"type", "(nothing arrived)"}};
        if (m->value("type").toString() == type)
            return *m;
    }
}

// Scans the inbox from the back, so only the newest user_list counts. Gives an empty list when
// none has arrived yet.
QStringList users_in(const ChatPeer& peer) {
    const auto& inbox = peer.inbox();
    for (auto it = inbox.rbegin(); it != inbox.rend(); ++it) {
        if (it->value("type").toString() == QLatin1String("user_list")) {
            QStringList out;
            for (const QJsonValue& v : it->value("users").toArray())
                out << v.toString();
            return out;
        }
    }
    return {};
}

// The bytes on a transfer connection to `port` for an upload's ticket: the answer of the
// upload ("transfer_done" or why not).
QJsonObject send_bytes(quint16 port, const QString& token, const QByteArray& content) {
    // The server answers the token first. The bytes go out only after transfer_ready, and any
    // other first answer is handed back as the result.
    TransferPeer t;
    if (!t.open(port, token))
        return {{"type", "(no connection)"}};
    const QJsonObject ready = t.answer();
    if (ready.value("type").toString() != QLatin1String("transfer_ready"))
        return ready;
    t.send(content);
    const QJsonObject done = t.answer();
    // The test goes on only after the server has closed the transfer connection.
    t.wait_closed();
    return done;
}

// A download's bytes from `port`, or what went wrong as text.
QByteArray fetch_bytes(quint16 port, const QString& token) {
    // A failure comes back as text in place of the bytes, so a failing byte comparison shows why
    // it failed.
    TransferPeer t;
    if (!t.open(port, token))
        return "(no connection)";
    const QJsonObject ready = t.answer();
    if (ready.value("type").toString() != QLatin1String("transfer_ready"))
        return "not ready: " + text(ready).toUtf8();
    // Everything after the ready answer is the file. The callers' size and content checks catch a
    // short read.
    return t.rest();
}

} // namespace

// One PostgreSQL cluster serves the whole run. Each test function and row gets a new database and
// two freshly started nodes.
class TestClusterFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void sent_on_one_node_fetched_on_the_other_data();
    void sent_on_one_node_fetched_on_the_other();
    void private_file_across_nodes();
    void tokens_taken_on_either_node();
    void files_off_or_in_a_folder_with_a_shared_database();

private:
    bool start(ServerProcess& node, const QStringList& options = {});
    bool join(ChatPeer& peer, const ServerProcess& node, const QString& name);

    PgCluster _pg;
    // Counter that names the databases files1, files2, and so on, so no test or row sees another's
    // data.
    int _databases = 0;
    QString _url;
    // Held by pointer so that init() can start new processes and cleanup() can stop them by
    // resetting.
    std::unique_ptr<ServerProcess> _a, _b;
};

void TestClusterFiles::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    // A failure here stops the whole run, since no test can work without the cluster.
    if (const auto error = _pg.start())
        QFAIL(qPrintable(*error));
    _pg.export_password();
}

void TestClusterFiles::init() {
    const QString name = QStringLiteral("files%1").arg(++_databases);
    if (const auto error = _pg.create_database(name))
        QFAIL(qPrintable(*error));
    _url = _pg.url(name);
    // The cheapest hash cost keeps account setup fast. open() returns an error value, so a falsy
    // result means success.
    AccountStore accounts(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    QVERIFY(!accounts.open(std::get<DatabaseAddress>(parse_database_url(_url))));
    // Each password is "pw-" followed by the name, which join() and the login in the last test
    // rely on.
    for (const QString who : {"alice", "bob", "carol"})
        accounts.create(who, "pw-" + who, this,
                        [](const AccountStore::Result& r) { QVERIFY(r.ok); });
    _a = std::make_unique<ServerProcess>();
    _b = std::make_unique<ServerProcess>();
    // Both nodes get the same database URL, which is what lets a file sent on one be served by the
    // other.
    QVERIFY(start(*_a));
    QVERIFY(start(*_b));
}

void TestClusterFiles::cleanup() {
    // Logs are printed only for a failed test, to show what each node did.
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "node A:" << _a->log_since_start();
        qWarning().noquote() << "node B:" << _b->log_since_start();
    }
    _a.reset();
    _b.reset();
}

bool TestClusterFiles::start(ServerProcess& node, const QStringList& options) {
    node.set_environment(_pg.environment());
    // A port of 0 is passed to start(), and a zero result from it is read as the node not coming
    // up.
    return node.start(_url, 0, options) != 0;
}

// Logged in, told it takes files, and seen in the list.
bool TestClusterFiles::join(ChatPeer& peer, const ServerProcess& node, const QString& name) {
    // The login reply is the first inbox message. A positive max_file_bytes in it is how a node
    // shows it takes files; with --files none the key is absent.
    if (!peer.log_in(node.port(), protocol::login(name, "pw-" + name)) ||
        peer.inbox().first().value("max_file_bytes").toInteger() <= 0)
        return false;
    // Waits until this user is in its own newest user_list, so the node has registered the login
    // before the test goes on.
    peer.send({{"type", "command"}, {"command", "get_users"}});
    return QTest::qWaitFor([&] { return users_in(peer).contains(name); }, kListWaitMs);
}

void TestClusterFiles::sent_on_one_node_fetched_on_the_other_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("small") << qsizetype(1000);
    // 5,242,897 bytes, so the transfer spans many pieces and ends in a partial one.
    QTest::newRow("many chunks") << qsizetype(5 * 1024 * 1024 + 17);
}

// Sent by alice on A; bob on B gets the line with its member, fetches the very bytes on B,
// and finds the line with its member in B's history.
void TestClusterFiles::sent_on_one_node_fetched_on_the_other() {
    QFETCH(qsizetype, size);
    ChatPeer alice, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    // Alice seeing bob shows that node A knows about the login on B before the offer is sent.
    QTRY_VERIFY_WITH_TIMEOUT(users_in(alice).contains("bob"), kListWaitMs);
    const QByteArray content = bytes_of(size, 3);
    const auto offer = offer_of(1, content);
    alice.send(protocol::file_offer(offer));
    const QJsonObject ticket = next_of_type(alice, "file_ticket");
    // A new upload starts at offset 0. The default of -1 makes a missing offset fail the
    // comparison.
    QCOMPARE(ticket.value("offset").toInteger(-1), 0);
    // The upload goes to A, the node where the offer was made.
    QCOMPARE(send_bytes(_a->port(), ticket.value("token").toString(), content),
             (QJsonObject{{"type", "transfer_done"}}));
    const QString id = ticket.value("file").toString();
    QJsonObject live;
    // The sender on A and the receiver on B must get the same line. Alice's copy is kept, and
    // bob's must equal it exactly.
    for (ChatPeer* peer : {&alice, &bob}) {
        const QJsonObject line = next_of_type(*peer, "message");
        QCOMPARE(line.value("content").toString(), protocol::file_line_text(offer.name, size));
        const auto member = protocol::read_file_member(line.value("file"));
        QVERIFY2(member, qPrintable(text(line)));
        QCOMPARE(member->id, id);
        QCOMPARE(member->size, qint64(size));
        QCOMPARE(member->sha256, offer.sha256);
        QCOMPARE(member->name, offer.name);
        if (peer == &alice)
            live = line;
        else
            QCOMPARE(line, live);
    }
    // 7 is an arbitrary ref. The returned ticket must name the same file id.
    bob.send(protocol::file_fetch(7, id));
    const QJsonObject fetch = next_of_type(bob, "file_ticket");
    QCOMPARE(fetch.value("file").toString(), id);
    // Fetched through B, although the bytes were uploaded through A.
    const QByteArray fetched = fetch_bytes(_b->port(), fetch.value("token").toString());
    QCOMPARE(fetched.size(), content.size());
    QVERIFY(fetched == content);

    // Carol logs in after the upload, so the line can reach her only through history replayed by
    // B.
    ChatPeer carol;
    QVERIFY(join(carol, *_b, "carol"));
    carol.send(protocol::history_request(std::nullopt, 10));
    const QJsonObject replayed = next_of_type(carol, "message");
    QCOMPARE(replayed.value("history").toBool(), true);
    QCOMPARE(replayed.value("file"), live.value("file"));
}

// A private file from A reaches its recipient on B, who fetches it there; to a third user
// on B its id does not exist.
void TestClusterFiles::private_file_across_nodes() {
    ChatPeer alice, bob, carol;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QVERIFY(join(carol, *_b, "carol"));
    // Waiting for carol in alice's list means A knows both of B's users before the private offer.
    QTRY_VERIFY_WITH_TIMEOUT(users_in(alice).contains("carol"), kListWaitMs);
    const QByteArray content = bytes_of(70'000, 4);
    // The recipient is written in capitals, yet the delivered line names "bob", so the server
    // matches recipient names without regard to case.
    alice.send(protocol::file_offer(offer_of(1, content, QStringLiteral("BOB"))));
    const QJsonObject ticket = next_of_type(alice, "file_ticket");
    QCOMPARE(send_bytes(_a->port(), ticket.value("token").toString(), content),
             (QJsonObject{{"type", "transfer_done"}}));
    const QString id = ticket.value("file").toString();
    const QJsonObject line = next_of_type(bob, "private");
    QCOMPARE(line.value("to").toString(), QStringLiteral("bob"));
    QCOMPARE(line.value("file").toObject().value("id").toString(), id);
    // The sender gets its own private copy carrying the same file member.
    QCOMPARE(next_of_type(alice, "private").value("file"), line.value("file"));
    bob.send(protocol::file_fetch(2, id));
    const QJsonObject fetch = next_of_type(bob, "file_ticket");
    QVERIFY(fetch_bytes(_b->port(), fetch.value("token").toString()) == content);
    // Carol is neither sender nor recipient. She must get the unknown-file refusal with her ref 3
    // echoed, and must never receive the private line.
    carol.send(protocol::file_fetch(3, id));
    const QJsonObject refused = next_of_type(carol, "file_refused");
    QCOMPARE(refused.value("ref").toInteger(), 3);
    QCOMPARE(refused.value("message").toString(), kNoSuchFile);
    QCOMPARE(carol.count_of("private"), 0);
}

// An upload's token from A is taken on B and a download's from B on A; each once,
// whichever node it is shown to again.
void TestClusterFiles::tokens_taken_on_either_node() {
    ChatPeer alice, bob;
    QVERIFY(join(alice, *_a, "alice"));
    QVERIFY(join(bob, *_b, "bob"));
    QTRY_VERIFY_WITH_TIMEOUT(users_in(alice).contains("bob"), kListWaitMs);
    // 2,097,157 bytes.
    const QByteArray content = bytes_of(2 * 1024 * 1024 + 5, 5);
    alice.send(protocol::file_offer(offer_of(1, content)));
    const QJsonObject ticket = next_of_type(alice, "file_ticket");
    const QString token = ticket.value("token").toString();
    // The upload ticket was issued on A but is presented on B.
    QCOMPARE(send_bytes(_b->port(), token, content), (QJsonObject{{"type", "transfer_done"}}));
    const QString id = ticket.value("file").toString();
    // Said where the bytes came in, and heard on both.
    QCOMPARE(next_of_type(alice, "message").value("file").toObject().value("id").toString(), id);
    QCOMPARE(next_of_type(bob, "message").value("file").toObject().value("id").toString(), id);
    // A used token is refused on both nodes, including the one that took it.
    for (const ServerProcess* node : {_a.get(), _b.get()}) {
        TransferPeer again;
        QVERIFY(again.open(node->port(), token));
        QCOMPARE(again.answer().value("type").toString(), QStringLiteral("transfer_failed"));
    }
    bob.send(protocol::file_fetch(2, id));
    const QString down = next_of_type(bob, "file_ticket").value("token").toString();
    // A download ticket from B is used on A, and then presenting it again on B fails.
    QVERIFY(fetch_bytes(_a->port(), down) == content);
    TransferPeer again;
    QVERIFY(again.open(_b->port(), down));
    QCOMPARE(again.answer().value("type").toString(), QStringLiteral("transfer_failed"));
}

// "none" takes no files; a folder of one node's own would serve its files to that node
// alone, so it is refused at the start.
void TestClusterFiles::files_off_or_in_a_folder_with_a_shared_database() {
    ServerProcess off;
    // With files off, a node still lets users log in, but its login reply has no max_file_bytes.
    QVERIFY(start(off, {"--files", "none"}));
    ChatPeer alice;
    QVERIFY(alice.log_in(off.port(), protocol::login("alice", "pw-alice")));
    QVERIFY(!alice.inbox().first().contains("max_file_bytes"));
    QTemporaryDir dir;
    ServerProcess folder;
    // Asking for a folder store together with a shared database must stop the node from starting:
    // it exits non-zero and logs the reason.
    QVERIFY(!start(folder, {"--files", dir.filePath("files")}));
    QVERIFY(folder.wait_exit() > 0);
    QVERIFY2(folder.log_since_start().contains("--files DIR cannot go with --database"),
             qPrintable(folder.log_since_start()));
}

QTEST_GUILESS_MAIN(TestClusterFiles)
#include "tst_cluster_files.moc"

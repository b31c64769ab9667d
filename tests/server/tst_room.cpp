#include "account_store.h"
#include "room.h"
#include "stream_decoder.h"
#include "wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTest>
#include <memory>

using namespace nuvra::server;
using nuvra::wire::Message;

namespace {

// A transport that keeps what the room sends. A stalled one never hands anything to
// the network, so its backlog only grows.
struct FakePeer : Peer {
    QByteArray out;
    bool stalled = false;
    qint64 stuck = 0;
    bool closed = false;
    bool flushed = false;

    void send(const QByteArray& bytes) override {
        out += bytes;
        if (stalled)
            stuck += bytes.size();
    }
    qint64 backlog() const override { return stuck; }
    void close(bool flush) override {
        closed = true;
        flushed = flush;
    }
    QString describe() const override { return QStringLiteral("fake"); }

    // What arrived, without timestamps (a run may cross a second).
    QStringList lines() const {
        nuvra::wire::StreamDecoder decoder;
        QStringList all;
        for (const QJsonValue& v : decoder.feed(out)) {
            QJsonObject o = v.toObject();
            o.remove("timestamp");
            all << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
        }
        return all;
    }
};

QByteArray login(const QString& name) {
    return nuvra::wire::write(
        Message{{"type", "login"}, {"username", name}, {"password", "pw-" + name}});
}

QByteArray chat(const QString& content) {
    return nuvra::wire::write(Message{{"type", "message"}, {"content", content}});
}

} // namespace

class TestRoom : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void input_cut_anywhere_data();
    void input_cut_anywhere();
    void slow_reader_is_dropped();
    void input_held_during_a_login_is_bounded();
    void peer_gone_during_a_login();

private:
    void make(AccountStore::Mode mode);

    std::unique_ptr<AccountStore> store_;
    std::unique_ptr<Room> room_;
};

void TestRoom::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
}

void TestRoom::make(AccountStore::Mode mode) {
    room_.reset();
    store_ = std::make_unique<AccountStore>(AccountStore::HashCost::minimal(), mode);
    QVERIFY(!store_->open(":memory:"));
    int created = 0;
    for (const QString name : {"alice", "bob"})
        store_->create(name, "pw-" + name, this,
                       [&](const AccountStore::Result& r) { created += r.ok; });
    QTRY_COMPARE(created, 2);
    room_ = std::make_unique<Room>(*store_);
}

void TestRoom::init() {
    make(AccountStore::Mode::Inline);
}

void TestRoom::cleanup() {
    room_.reset();
    store_.reset();
}

void TestRoom::input_cut_anywhere_data() {
    QTest::addColumn<int>("piece");
    QTest::newRow("whole") << 0;
    QTest::newRow("bytes") << 1;
    QTest::newRow("pairs") << 2;
    QTest::newRow("sevens") << 7;
}

void TestRoom::input_cut_anywhere() {
    QFETCH(int, piece);
    const QByteArray input = login("alice") + "\r\n " + chat("你好😀") + '\n' +
                             R"({"type": "command", "command": "get_users"})" +
                             chat("/msg alice 自己");
    FakePeer peer;
    const Room::SessionId id = room_->add(peer);
    const int step = piece == 0 ? int(input.size()) : piece;
    for (qsizetype i = 0; i < input.size(); i += step)
        room_->receive(
            id, QByteArrayView(input.constData() + i, std::min<qsizetype>(step, input.size() - i)));

    const QStringList expected{
        R"({"message":"登录成功","status":"success","type":"login_response"})",
        R"({"content":"alice 加入了聊天室","type":"notification"})",
        R"({"type":"user_list","users":["alice"]})",
        R"({"content":"你好😀","sender":"alice","type":"message"})",
        R"({"type":"user_list","users":["alice"]})",
        R"({"content":"自己","sender":"alice","type":"private"})",
    };
    QCOMPARE(peer.lines(), expected);
    QVERIFY(!peer.closed);
}

void TestRoom::slow_reader_is_dropped() {
    FakePeer alice, bob;
    alice.stalled = true;
    const Room::SessionId a = room_->add(alice);
    const Room::SessionId b = room_->add(bob);
    room_->receive(a, login("alice"));
    room_->receive(b, login("bob"));
    bob.out.clear();

    const QByteArray big = chat(QString(4000, 'x'));
    int sent = 0;
    while (!alice.closed && sent < 2000) {
        room_->receive(b, big);
        ++sent;
    }
    QVERIFY(alice.closed);
    QVERIFY(!alice.flushed);
    QVERIFY(alice.stuck > Room::kMaxBacklog);
    QVERIFY(alice.stuck < Room::kMaxBacklog + 2 * big.size());
    QCOMPARE(room_->online(), QStringList{"bob"});
    const QStringList tail = bob.lines().mid(bob.lines().size() - 2);
    QCOMPARE(tail, (QStringList{R"({"content":"alice 离开了聊天室","type":"notification"})",
                                R"({"type":"user_list","users":["bob"]})"}));
    QVERIFY(!bob.closed);
}

void TestRoom::input_held_during_a_login_is_bounded() {
    make(AccountStore::Mode::Background);
    // Idle white space is nothing held: it is decoded away as it comes.
    FakePeer calm;
    const Room::SessionId c = room_->add(calm);
    const QByteArray spaces(64 * 1024, ' ');
    for (int i = 0; i < 32; ++i)
        room_->receive(c, spaces);
    QVERIFY(!calm.closed);

    // While a password check runs input waits undecoded, and counts against the bound.
    FakePeer eager;
    const Room::SessionId e = room_->add(eager);
    room_->receive(e, login("alice"));
    for (int i = 0; i < 16; ++i)
        room_->receive(e, spaces);
    QVERIFY(!eager.closed);
    room_->receive(e, QByteArray(Room::kMaxInput, ' '));
    QVERIFY(eager.closed);
    QTest::qWait(200);
    QCOMPARE(room_->online(), QStringList());
    QVERIFY(eager.out.isEmpty());
}

void TestRoom::peer_gone_during_a_login() {
    make(AccountStore::Mode::Background);
    FakePeer bob;
    const Room::SessionId b = room_->add(bob);
    room_->receive(b, login("bob"));
    QTRY_COMPARE(room_->online(), QStringList{"bob"});

    {
        auto alice = std::make_unique<FakePeer>();
        const Room::SessionId a = room_->add(*alice);
        room_->receive(a, login("alice"));
        room_->remove(a);
    } // the transport is gone before its password check ends
    QTest::qWait(300);
    QCOMPARE(room_->online(), QStringList{"bob"});
    QCOMPARE(room_->sessions(), 1);
    QVERIFY(!bob.lines().join('\n').contains("alice"));
}

QTEST_GUILESS_MAIN(TestRoom)
#include "tst_room.moc"

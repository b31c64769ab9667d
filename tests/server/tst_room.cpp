#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/account_store.h"
#include "server/room.h"
#include "support/manual_clock.h"
#include "support/room_peer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTest>
#include <memory>

using namespace nuvra::server;
using nuvra::connection::Message;

namespace {

// A transport that keeps what the room sends. Like a socket, it gathers what it is sent
// until pushed (or, in the real one, until the turn ends); a stalled one never hands
// anything to the network, so its backlog only grows.
struct FakePeer : nuvra::support::RoomPeer {
    bool stalled = false;
    qint64 stuck = 0;
    qint64 gathered = 0; // sent since the last push
    int pushes = 0;

    void send(const QByteArray& bytes) override {
        RoomPeer::send(bytes);
        gathered += bytes.size();
        if (stalled)
            stuck += bytes.size();
    }
    qint64 backlog() const override { return stalled ? stuck : gathered; }
    qint64 push() override {
        ++pushes;
        gathered = 0;
        return backlog();
    }

    // What arrived since `out` was last cleared, without timestamps.
    QStringList lines() const {
        nuvra::connection::StreamDecoder decoder;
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
    return nuvra::connection::write(
        Message{{"type", "login"}, {"username", name}, {"password", "pw-" + name}});
}

QByteArray login_with(const QString& name, const QString& password) {
    return nuvra::connection::write(
        Message{{"type", "login"}, {"username", name}, {"password", password}});
}

// The text of the first login answer a peer got, once it came.
QString login_answer(const FakePeer& p) {
    if (!QTest::qWaitFor([&] { return !p.out.isEmpty(); }, 10000))
        return QStringLiteral("(no answer)");
    return p.lines().first().section("\"message\":\"", 1).section('"', 0, 0);
}

QByteArray chat(const QString& content) {
    return nuvra::connection::write(Message{{"type", "message"}, {"content", content}});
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
    void burst_in_one_turn_data();
    void burst_in_one_turn();
    void input_held_during_a_login_is_bounded();
    void peer_gone_during_a_login();
    void commands_data();
    void commands();
    void length_in_code_points_data();
    void length_in_code_points();
    void user_lists_coalesced();
    void failed_logins_data();
    void failed_logins();
    void rates_data();
    void rates();
    void login_attempts_per_account();
    void nobody_spends_anothers_logins_data();
    void nobody_spends_anothers_logins();
    void known_prefix_outlasts_the_room_cap();
    void busy_answers_cost_nothing();
    void registrations_per_prefix();
    void presence_grace();

private:
    void make(AccountStore::Mode mode, const Room::Limits& limits = {},
              std::optional<RoomClock> clock = {});

    nuvra::support::ManualClock _time;

    std::unique_ptr<AccountStore> _store;
    std::unique_ptr<Room> _room;
};

void TestRoom::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
}

void TestRoom::make(AccountStore::Mode mode, const Room::Limits& limits,
                    std::optional<RoomClock> clock) {
    _room.reset();
    _store = std::make_unique<AccountStore>(AccountStore::HashCost::minimal(), mode);
    QVERIFY(!_store->open(":memory:"));
    int created = 0;
    for (const QString name : {"alice", "bob", "carol"})
        _store->create(name, "pw-" + name, this,
                       [&](const AccountStore::Result& r) { created += r.ok; });
    QTRY_COMPARE(created, 3);
    _room = std::make_unique<Room>(*_store, limits, clock.value_or(RoomClock{}));
}

void TestRoom::init() {
    make(AccountStore::Mode::Inline);
}

void TestRoom::cleanup() {
    _room.reset();
    _store.reset();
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
    const Room::SessionId id = _room->add(peer);
    const int step = piece == 0 ? int(input.size()) : piece;
    for (qsizetype i = 0; i < input.size(); i += step)
        _room->receive(
            id, QByteArrayView(input.constData() + i, std::min<qsizetype>(step, input.size() - i)));

    const QStringList expected{
        R"({"max_length":4000,"message":"登录成功","status":"success","type":"login_response"})",
        R"({"type":"user_list","users":["alice"]})",
        R"({"content":"你好😀","sender":"alice","type":"message"})",
        R"({"type":"user_list","users":["alice"]})",
        R"({"content":"自己","sender":"alice","type":"private"})",
    };
    QCOMPARE(peer.lines(), expected);
    QVERIFY(!peer.closed);
}

void TestRoom::slow_reader_is_dropped() {
    // Bob sends far more than the rates let through: the bound on what alice may owe is
    // what is tested here.
    Room::Limits limits;
    limits.lines = limits.line_bytes = {1e9, 1e12};
    make(AccountStore::Mode::Inline, limits);
    FakePeer alice, bob;
    alice.stalled = true;
    const Room::SessionId a = _room->add(alice);
    const Room::SessionId b = _room->add(bob);
    _room->receive(a, login("alice"));
    _room->receive(b, login("bob"));
    bob.out.clear();

    const QByteArray big = chat(QString(4000, 'x'));
    int sent = 0;
    while (!alice.closed && sent < 2000) {
        _room->receive(b, big);
        ++sent;
    }
    QVERIFY(alice.closed);
    QVERIFY(!alice.flushed);
    QVERIFY(alice.stuck > Room::kMaxBacklog);
    QVERIFY(alice.stuck < Room::kMaxBacklog + 2 * big.size());
    QCOMPARE(_room->online(), QStringList{"bob"});
    // The notice at once, the list when its period is over.
    QCOMPARE(bob.lines().last(), R"({"content":"alice 离开了聊天室","type":"notification"})");
    QTRY_COMPARE(bob.lines().last(), R"({"type":"user_list","users":["bob"]})");
    QVERIFY(!bob.closed);
}

void TestRoom::burst_in_one_turn_data() {
    QTest::addColumn<bool>("stalled");
    QTest::newRow("reader keeps up") << false;
    QTest::newRow("reader stopped") << true;
}

// More than the bound in one turn, from one read of the sender: a reader that takes its
// bytes gets every line in order and is pushed only when the bound is reached, never per
// line; one that has stopped is cut at the bound and what it got is the lines' beginning.
void TestRoom::burst_in_one_turn() {
    QFETCH(bool, stalled);
    // The burst is far past what the rates let one sender say: the delivery is tested here.
    Room::Limits limits;
    limits.lines = limits.line_bytes = {1e9, 1e12};
    make(AccountStore::Mode::Inline, limits);
    FakePeer alice, bob;
    const Room::SessionId a = _room->add(alice);
    const Room::SessionId b = _room->add(bob);
    _room->receive(a, login("alice"));
    _room->receive(b, login("bob"));
    alice.out.clear();
    alice.gathered = 0;
    alice.stalled = stalled;

    const QString filler(Room::kMaxContent - 8, QLatin1Char('x'));
    QByteArray burst;
    QStringList said;
    const int lines = int(Room::kMaxBacklog / Room::kMaxContent) + 100;
    for (int i = 0; i < lines; ++i) {
        said << QStringLiteral("%1 ").arg(i, 7) + filler;
        burst += chat(said.last());
    }
    _room->receive(b, burst);

    QStringList got;
    for (const QJsonValue& v : nuvra::connection::StreamDecoder().feed(alice.out)) {
        if (v[QStringLiteral("type")] == QStringLiteral("message"))
            got << v[QStringLiteral("content")].toString();
    }
    QCOMPARE(alice.closed, stalled);
    if (stalled) {
        QVERIFY(!alice.flushed);
        QVERIFY(alice.stuck > Room::kMaxBacklog);
        QVERIFY(alice.stuck < Room::kMaxBacklog + 2 * (Room::kMaxContent + 100));
        QVERIFY(got.size() < lines);
        QCOMPARE(got, said.first(got.size()));
        QCOMPARE(_room->online(), QStringList{"bob"});
    } else {
        QCOMPARE(got, said);
        QCOMPARE(alice.pushes, 1);
        QCOMPARE(_room->online(), (QStringList{"alice", "bob"}));
    }
    QVERIFY(!bob.closed);
    QCOMPARE(bob.pushes, 1);
}

void TestRoom::input_held_during_a_login_is_bounded() {
    make(AccountStore::Mode::Background);
    // Idle white space is nothing held: it is decoded away as it comes.
    FakePeer calm;
    const Room::SessionId c = _room->add(calm);
    const QByteArray spaces(64 * 1024, ' ');
    for (int i = 0; i < 32; ++i)
        _room->receive(c, spaces);
    QVERIFY(!calm.closed);

    // While a password check runs input waits undecoded, and counts against the bound.
    FakePeer eager;
    const Room::SessionId e = _room->add(eager);
    _room->receive(e, login("alice"));
    for (int i = 0; i < 16; ++i)
        _room->receive(e, spaces);
    QVERIFY(!eager.closed);
    _room->receive(e, QByteArray(Room::kMaxInput, ' '));
    QVERIFY(eager.closed);
    QTest::qWait(200);
    QCOMPARE(_room->online(), QStringList());
    QVERIFY(eager.out.isEmpty());
}

void TestRoom::peer_gone_during_a_login() {
    make(AccountStore::Mode::Background);
    FakePeer bob;
    const Room::SessionId b = _room->add(bob);
    _room->receive(b, login("bob"));
    QTRY_COMPARE(_room->online(), QStringList{"bob"});

    {
        auto alice = std::make_unique<FakePeer>();
        const Room::SessionId a = _room->add(*alice);
        _room->receive(a, login("alice"));
        _room->remove(a);
    } // the transport is gone before its password check ends
    QTest::qWait(300);
    QCOMPARE(_room->online(), QStringList{"bob"});
    QCOMPARE(_room->sessions(), 1);
    QVERIFY(!bob.lines().join('\n').contains("alice"));
}

void TestRoom::commands_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("to_bob");   // what bob gets, as a compact line; empty: nothing
    QTest::addColumn<QString>("to_alice"); // the sender's copy or notice
    QTest::addColumn<QString>("to_carol"); // a third user, who must never see a private line

    const QString copy = R"({"content":"x","sender":"alice","type":"private"})";
    const QString usage = R"({"content":"私聊格式：/msg 用户名 消息内容","type":"notification"})";
    const QString unknown =
        R"({"content":"未知命令。私聊格式：/msg 用户名 消息内容；以 / 开头的消息请写成 //消息","type":"notification"})";
    auto said = [](const QString& text) {
        return QStringLiteral(R"({"content":"%1","sender":"alice","type":"message"})").arg(text);
    };
    // clang-format off
    QTest::newRow("msg")             << "/msg bob x"        << copy << copy << "";
    QTest::newRow("MSG")             << "/MSG bob x"        << copy << copy << "";
    QTest::newRow("name-other-case") << "/msg BOB x"        << copy << copy << "";
    QTest::newRow("tab")             << "/msg\tbob x"       << copy << copy << "";
    QTest::newRow("line-feed")       << "/msg\nbob x"       << copy << copy << "";
    QTest::newRow("spaces")          << "/msg   bob \t x"   << copy << copy << "";
    QTest::newRow("ideographic")     << "/msg\u3000bob\u3000x" << copy << copy << "";
    QTest::newRow("full-width")      << "\uff0f\uff4d\uff53\uff47 bob x" << copy << copy << "";
    QTest::newRow("leading-space")   << "  /msg bob x"      << copy << copy << "";
    QTest::newRow("no-text")         << "/msg bob"          << "" << usage << "";
    QTest::newRow("bare")            << "/msg"              << "" << usage << "";
    QTest::newRow("glued")           << "/msgbob x"         << "" << unknown << "";
    QTest::newRow("unknown")         << "/me waves"         << "" << unknown << "";
    QTest::newRow("slash-only")      << "/"                 << "" << unknown << "";
    QTest::newRow("escaped")         << "//msg bob x"       << said("/msg bob x") << said("/msg bob x") << said("/msg bob x");
    QTest::newRow("escaped-slash")   << "//"                << said("/") << said("/") << said("/");
    QTest::newRow("path")            << "//usr/bin"         << said("/usr/bin") << said("/usr/bin") << said("/usr/bin");
    QTest::newRow("slash-inside")    << "a/msg bob x"       << said("a/msg bob x") << said("a/msg bob x") << said("a/msg bob x");
    // What cannot be seen in front of the slash does not make the line public.
    QTest::newRow("zero-width")      << "\u200b/msg bob x"  << copy << copy << "";
    QTest::newRow("byte-order-mark") << "\ufeff/msg bob x"  << copy << copy << "";
    QTest::newRow("override")        << "\u202e/msg bob x"  << copy << copy << "";
    QTest::newRow("marks-and-space") << " \u200e \u2066/msg bob x" << copy << copy << "";
    QTest::newRow("inside-the-word") << "/m\u200bsg bob x"  << copy << copy << "";
    QTest::newRow("only-unseen")     << "\u200b\u200b"     << said("\u200b\u200b") << said("\u200b\u200b") << said("\u200b\u200b");
    QTest::newRow("division-slash")  << "\u2215msg bob x"   << copy << copy << "";
    QTest::newRow("fraction-slash")  << "\u2044msg bob x"   << copy << copy << "";
    QTest::newRow("look-alike-other")<< "\u2215me waves"    << "" << unknown << "";
    QTest::newRow("backslash")       << "\\msg bob x"       << "" << usage << "";
    QTest::newRow("ideographic-comma") << "\u3001msg bob x" << "" << usage << "";
    QTest::newRow("backslash-MSG")   << "\u200b\\MSG bob x" << "" << usage << "";
    QTest::newRow("backslash-other") << "\\o/ hi"           << said("\\\\o/ hi") << said("\\\\o/ hi") << said("\\\\o/ hi");
    // Blank by Unicode's tables, not a list: fillers, the Braille blank, the grapheme joiner.
    QTest::newRow("hangul-filler")   << "\u3164/msg bob x"  << copy << copy << "";
    QTest::newRow("choseong-filler") << "\u115f/msg bob x"  << copy << copy << "";
    QTest::newRow("braille-blank")   << "\u2800/msg bob x"  << copy << copy << "";
    QTest::newRow("grapheme-joiner") << "\u034f/msg bob x"  << copy << copy << "";
    // Whatever reads as a slash or a backslash before "msg" is a mistyped command.
    QTest::newRow("big-solidus")     << "\u29f8msg bob x"   << "" << usage << "";
    QTest::newRow("box-diagonal")    << "\u2571msg bob x"   << "" << usage << "";
    QTest::newRow("rising-diagonal") << "\u27cbmsg bob x"   << "" << usage << "";
    QTest::newRow("solidus-overlay") << "\u0338msg bob x"   << "" << usage << "";
    QTest::newRow("philippine-mark") << "\u1735msg bob x"   << "" << usage << "";
    QTest::newRow("wide-backslash")  << "\uff3cmsg bob x"   << "" << usage << "";
    QTest::newRow("set-minus")       << "\u2216msg bob x"   << "" << usage << "";
    QTest::newRow("small-backslash") << "\ufe68msg bob x"   << "" << usage << "";
    QTest::newRow("reverse-solidus-operator") << "\u29f5msg bob x" << "" << usage << "";
    QTest::newRow("backslash-space") << "\\ msg bob x"       << "" << usage << "";
    QTest::newRow("comma-space")     << "\u3001 msg bob x"  << "" << usage << "";
    QTest::newRow("cyrillic-em")     << "\\\u043csg bob x"  << "" << usage << "";
    QTest::newRow("cyrillic-typed")  << "/\u043csg bob x"   << copy << copy << "";
    // Look-alikes before anything but "msg" are text like any other.
    QTest::newRow("solidus-text")    << "\u29f8 hi"         << said("\u29f8 hi") << said("\u29f8 hi") << said("\u29f8 hi");
    QTest::newRow("katakana-no")     << "\u30ce\u30fc\u30c8" << said("\u30ce\u30fc\u30c8") << said("\u30ce\u30fc\u30c8") << said("\u30ce\u30fc\u30c8");
    QTest::newRow("comma-text")      << "\u3001然后呢"        << said("\u3001然后呢") << said("\u3001然后呢") << said("\u3001然后呢");
    // clang-format on
}

void TestRoom::commands() {
    QFETCH(QString, content);
    QFETCH(QString, to_bob);
    QFETCH(QString, to_alice);
    QFETCH(QString, to_carol);
    FakePeer alice, bob, carol;
    const Room::SessionId a = _room->add(alice);
    _room->receive(a, login("alice"));
    _room->receive(_room->add(bob), login("bob"));
    _room->receive(_room->add(carol), login("carol"));
    QTRY_COMPARE(carol.lines().last(), R"({"type":"user_list","users":["alice","bob","carol"]})");
    for (FakePeer* p : {&alice, &bob, &carol})
        p->out.clear();

    _room->receive(a, chat(content));
    auto got = [](const FakePeer& p) { return p.lines().join('\n'); };
    QCOMPARE(got(bob), to_bob);
    QCOMPARE(got(alice), to_alice);
    QCOMPARE(got(carol), to_carol);
}

void TestRoom::length_in_code_points_data() {
    QTest::addColumn<QByteArray>("content"); // as escaped in the JSON text
    QTest::addColumn<bool>("accepted");
    const QByteArray full(Room::kMaxContent, 'a');
    const QByteArray short_by_one(Room::kMaxContent - 1, 'a');
    QTest::newRow("at the limit") << full << true;
    QTest::newRow("pair at the limit") << short_by_one + "\\ud83d\\ude00" << true;
    QTest::newRow("lone low at the limit") << short_by_one + "\\udc00" << true;
    // A lone surrogate is one character, as the client counts it: one more is too many.
    QTest::newRow("lone low past it") << full + "\\udc00" << false;
    QTest::newRow("lone high past it") << full + "\\ud83d" << false;
}

void TestRoom::length_in_code_points() {
    QFETCH(QByteArray, content);
    QFETCH(bool, accepted);
    FakePeer alice, bob;
    const Room::SessionId a = _room->add(alice);
    _room->receive(a, login("alice"));
    _room->receive(_room->add(bob), login("bob"));
    alice.out.clear();
    bob.out.clear();
    _room->receive(a, R"({"type":"message","content":")" + content + R"("})");
    QCOMPARE(bob.lines().size(), accepted ? 1 : 0);
    if (!accepted) {
        QCOMPARE(alice.lines(),
                 QStringList{R"({"content":"消息过长，最多4000个字符","type":"notification"})"});
    }
}

void TestRoom::user_lists_coalesced() {
    // Users joining faster than the period: each join is announced at once, the lists
    // that follow are merged, and the last one everybody gets is the true one.
    const int users = 30;
    int created = 0;
    for (int i = 0; i < users; ++i)
        _store->create(QStringLiteral("u%1").arg(i), "pw-u", this,
                       [&](const AccountStore::Result& r) { created += r.ok; });
    QCOMPARE(created, users);
    std::vector<std::unique_ptr<FakePeer>> peers;
    QStringList names;
    for (int i = 0; i < users; ++i) {
        peers.push_back(std::make_unique<FakePeer>());
        names << QStringLiteral("u%1").arg(i);
        _room->receive(_room->add(*peers.back()),
                       nuvra::connection::write(Message{
                           {"type", "login"}, {"username", names.last()}, {"password", "pw-u"}}));
    }
    const QString last = QStringLiteral(R"({"type":"user_list","users":["%1"]})")
                             .arg(names.join(QStringLiteral("\",\"")));
    for (auto& p : peers)
        QTRY_COMPARE(p->lines().last(), last);
    const auto count = [](const FakePeer& p, const QString& what) {
        const QStringList all = p.lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const QString& l) { return l.contains(what); });
    };
    // The first user saw every join but their own, and two lists: the first at once, the
    // rest merged.
    QCOMPARE(count(*peers.front(), "加入了聊天室"), users - 1);
    QVERIFY2(count(*peers.front(), "user_list") <= 3,
             qPrintable(QString::number(count(*peers.front(), "user_list"))));

    // A leave is announced at once too, and its list follows within a period.
    peers.front()->out.clear();
    _room->remove(1);
    QVERIFY(
        peers.back()->lines().contains(R"({"content":"u0 离开了聊天室","type":"notification"})"));
    names.removeFirst();
    QTRY_COMPARE(peers.back()->lines().last(),
                 QStringLiteral(R"({"type":"user_list","users":["%1"]})")
                     .arg(names.join(QStringLiteral("\",\""))));
}

void TestRoom::failed_logins_data() {
    QTest::addColumn<QString>("guesser"); // the source of the wrong guesses
    QTest::addColumn<QString>("owner");   // the source the right password then comes from
    QTest::addColumn<QString>("outcome"); // the owner's answer
    QTest::newRow("other-address") << "10.0.0.2"
                                   << "10.0.0.1"
                                   << "登录成功";
    QTest::newRow("same-address") << "10.0.0.2"
                                  << "10.0.0.2"
                                  << "登录失败次数过多，请一分钟后再试";
}

void TestRoom::failed_logins() {
    QFETCH(QString, guesser);
    QFETCH(QString, owner);
    QFETCH(QString, outcome);
    Room::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(50);
    make(AccountStore::Mode::Inline, limits);

    const auto attempt = [&](const QString& from, const QString& password) {
        FakePeer p;
        p.from = from;
        const Room::SessionId id = _room->add(p);
        QElapsedTimer t;
        t.start();
        _room->receive(id, nuvra::connection::write(Message{
                               {"type", "login"}, {"username", "alice"}, {"password", password}}));
        // Refusals are answered late, and nothing else is handled meanwhile.
        if (!QTest::qWaitFor([&] { return !p.out.isEmpty(); }, 5000))
            return QStringLiteral("(no answer)");
        const qint64 ms = t.elapsed();
        _room->remove(id);
        const QString message = p.lines().first().section("\"message\":\"", 1).section('"', 0, 0);
        return message == "登录成功" || ms >= 40 ? message : QStringLiteral("(answered at once)");
    };
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt(guesser, "wrong"), QStringLiteral("用户名或密码错误"));
    // Past five, refused without a check, whatever the password.
    QCOMPARE(attempt(guesser, "pw-alice"), QStringLiteral("登录失败次数过多，请一分钟后再试"));
    QCOMPARE(attempt(owner, "pw-alice"), outcome);
    // A password that is not text is refused, never read as another one.
    QCOMPARE(attempt("10.0.0.3", QString("pw-ali") + QChar(0xd800) + "ce"),
             QStringLiteral("用户名或密码错误"));
}

void TestRoom::rates_data() {
    QTest::addColumn<QString>("kind"); // what is sent: "line", "private" or "command"
    QTest::addColumn<QString>("text"); // of each line, after a digit
    QTest::addColumn<int>("passed");   // of 30 sent at once, how many pass
    QTest::newRow("lines") << "line"
                           << "hello" << 20;
    QTest::newRow("private-lines") << "private"
                                   << "hello" << 20;
    // 64 KiB of burst: seven lines of 9001 bytes.
    QTest::newRow("line-bytes") << "line" << QString(3000, QChar(0x6c49)) << 7;
    QTest::newRow("commands") << "command"
                              << "" << 20;
}

// A burst past the rate: what passes is delivered, the rest is refused with one notice to
// the sender and reaches nobody; once the bucket has filled again a line passes.
void TestRoom::rates() {
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(int, passed);
    // The room's clock stands while the burst is handled and moves by the second after it,
    // which refills one line.
    Room::Limits limits;
    limits.lines = {2, 20};
    limits.line_bytes = {10'000, 64 * 1024};
    limits.commands = {2, 20};
    make(AccountStore::Mode::Inline, limits, _time.clock());
    FakePeer alice, bob;
    const Room::SessionId a = _room->add(alice);
    _room->receive(a, login("alice"));
    _room->receive(_room->add(bob), login("bob"));
    QTRY_VERIFY(alice.lines().join(' ').contains(R"("users":["alice","bob"])"));
    alice.out.clear();
    bob.out.clear();

    const auto one = [&](int i) {
        if (kind == "command")
            return nuvra::connection::write(Message{{"type", "command"}, {"command", "get_users"}});
        const QString content = QString::number(i % 10) + text;
        return chat(kind == "private" ? "/msg bob " + content : content);
    };
    QByteArray burst;
    for (int i = 0; i < 30; ++i)
        burst += one(i);
    _room->receive(a, burst);

    const QString too_fast = R"({"content":"发送太快，请稍后再试","type":"notification"})";
    const QStringList got = alice.lines();
    QCOMPARE(got.count(too_fast), 1);
    QCOMPARE(got.size(), passed + 1);
    const int reached_bob = kind == "command" ? 0 : passed;
    QCOMPARE(bob.lines().size(), reached_bob);
    QVERIFY(!bob.lines().contains(too_fast));

    // Refilled: the next one passes, and a later refusal is told again.
    _time.advance(std::chrono::milliseconds(1000));
    alice.out.clear();
    _room->receive(a, one(0));
    QCOMPARE(alice.lines().size(), 1);
    QVERIFY(alice.lines().first() != too_fast);
    _room->receive(a, burst);
    QCOMPARE(alice.lines().count(too_fast), 1);
    QVERIFY(!alice.closed);
}

// Password checks for one account are bounded whatever their outcome and wherever they
// come from; other accounts do not share the bound. New limits keep the buckets of a rate
// that did not change and start afresh those of one that did.
void TestRoom::login_attempts_per_account() {
    Room::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(0);
    limits.logins_per_account = {1.0 / 60, 3};
    make(AccountStore::Mode::Inline, limits);
    const auto attempt = [&](const QString& name, const QString& from) {
        FakePeer p;
        p.from = from;
        const Room::SessionId id = _room->add(p);
        _room->receive(id, login(name));
        if (!QTest::qWaitFor([&] { return !p.out.isEmpty(); }, 5000))
            return QStringLiteral("(no answer)");
        _room->remove(id);
        return p.lines().first().section("\"message\":\"", 1).section('"', 0, 0);
    };
    for (int i = 0; i < 3; ++i)
        QCOMPARE(attempt("alice", QStringLiteral("10.0.%1.1").arg(i)), QStringLiteral("登录成功"));
    QCOMPARE(attempt("alice", "10.9.9.9"), QStringLiteral("该账号登录尝试过于频繁，请稍后再试"));
    QCOMPARE(attempt("bob", "10.0.0.1"), QStringLiteral("登录成功"));
    QCOMPARE(_room->metrics().logins_accepted, 4u);
    QCOMPARE(_room->metrics().logins_refused[Metrics::kTooManyAttempts], 1u);

    limits.lines = {1, 1};
    _room->set_limits(limits);
    QCOMPARE(attempt("alice", "10.9.9.9"), QStringLiteral("该账号登录尝试过于频繁，请稍后再试"));
    limits.logins_per_account = {1.0 / 60, 4};
    _room->set_limits(limits);
    QCOMPARE(attempt("alice", "10.9.9.9"), QStringLiteral("登录成功"));
    QCOMPARE(_room->metrics().logins_refused[Metrics::kTooManyAttempts], 2u);
}

void TestRoom::nobody_spends_anothers_logins_data() {
    QTest::addColumn<int>("prefixes");
    QTest::newRow("one-prefix") << 1;
    QTest::newRow("six-prefixes") << 6;
}

// 200 wrong passwords for alice from elsewhere, from many addresses, all at once: her own
// login from her prefix still gets its check, and goes first.
void TestRoom::nobody_spends_anothers_logins() {
    QFETCH(int, prefixes);
    make(AccountStore::Mode::Background);
    std::vector<std::unique_ptr<FakePeer>> guessers;
    std::vector<Room::SessionId> ids;
    for (int i = 0; i < 200; ++i) {
        auto p = std::make_unique<FakePeer>();
        p->from = QStringLiteral("10.1.%1.%2").arg(i % prefixes).arg(1 + i / prefixes);
        ids.push_back(_room->add(*p));
        _room->receive(ids.back(), login_with("alice", "wrong-" + QString::number(i)));
        guessers.push_back(std::move(p));
    }
    FakePeer owner;
    owner.from = QStringLiteral("10.2.0.1");
    const Room::SessionId mine = _room->add(owner);
    _room->receive(mine, login("alice"));
    QCOMPARE(login_answer(owner), QStringLiteral("登录成功"));
    _room->remove(mine);
    for (const Room::SessionId id : ids)
        _room->remove(id);
}

// A crowd of prefixes may drain the account's budget for the whole room; a prefix it
// logged in from lately keeps its own.
void TestRoom::known_prefix_outlasts_the_room_cap() {
    Room::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(0);
    limits.logins_per_account = {1.0 / 60, 3};
    make(AccountStore::Mode::Inline, limits);
    const auto attempt = [&](const QString& from, const QByteArray& request) {
        FakePeer p;
        p.from = from;
        const Room::SessionId id = _room->add(p);
        _room->receive(id, request);
        const QString answer = login_answer(p);
        _room->remove(id);
        return answer;
    };
    QCOMPARE(attempt("10.5.0.1", login("alice")), QStringLiteral("登录成功"));
    for (int i = 0; i < 2; ++i)
        QCOMPARE(attempt(QStringLiteral("10.6.%1.1").arg(i), login_with("alice", "wrong")),
                 QStringLiteral("用户名或密码错误"));
    const QString too_many = QStringLiteral("该账号登录尝试过于频繁，请稍后再试");
    QCOMPARE(attempt("10.7.0.1", login("alice")), too_many);
    QCOMPARE(attempt("10.5.0.9", login("alice")), QStringLiteral("登录成功"));
    QCOMPARE(attempt("10.5.0.9", login("alice")), QStringLiteral("登录成功"));
}

// A login the pool was too busy to check is refused as busy and costs no budget.
void TestRoom::busy_answers_cost_nothing() {
    Room::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(0);
    limits.logins_per_account_prefix = {1.0 / 60, 3};
    make(AccountStore::Mode::Background, limits);
    const auto attempt = [&] {
        FakePeer p;
        p.from = QStringLiteral("10.3.0.1");
        const Room::SessionId id = _room->add(p);
        _room->receive(id, login("alice"));
        const QString answer = login_answer(p);
        _room->remove(id);
        return answer;
    };
    _store->set_max_login_wait(std::chrono::milliseconds(0));
    for (int i = 0; i < 10; ++i)
        QCOMPARE(attempt(), QStringLiteral("服务器忙，请稍后再试"));
    _store->set_max_login_wait(AccountStore::kMaxLoginWait);
    QCOMPARE(attempt(), QStringLiteral("登录成功"));
}

// Registrations from one prefix are bounded, answers that a name is taken included, and
// the refusal comes at once; another prefix is not touched.
void TestRoom::registrations_per_prefix() {
    Room::Limits limits;
    limits.registrations_per_prefix = {1.0 / 60, 3};
    make(AccountStore::Mode::Inline, limits);
    const auto attempt = [&](const QString& name, const QString& from) {
        FakePeer p;
        p.from = from;
        const Room::SessionId id = _room->add(p);
        _room->receive(id, nuvra::connection::write(Message{
                               {"type", "register"}, {"username", name}, {"password", "secret"}}));
        if (!QTest::qWaitFor([&] { return !p.out.isEmpty(); }, 5000))
            return QStringLiteral("(no answer)");
        _room->remove(id);
        return p.lines().first();
    };
    const QString taken = R"({"message":"用户名已被注册","status":"error"})";
    QCOMPARE(attempt("alice", "10.0.0.1"), taken);
    QCOMPARE(attempt("bob", "10.0.0.2"), taken);
    QCOMPARE(attempt("dave", "10.0.0.3"), R"({"message":"注册成功","status":"ok"})");
    QCOMPARE(attempt("erin", "10.0.0.4"),
             R"({"message":"注册过于频繁，请稍后再试","status":"error"})");
    QCOMPARE(attempt("erin", "10.0.1.4"), R"({"message":"注册成功","status":"ok"})");
    QCOMPARE(attempt("frank", "2001:db8:0:1:aaaa::1"), R"({"message":"注册成功","status":"ok"})");
}

// With a grace period, a user who left is off the lists at once, and their leave is told
// only once the grace is over; one back before that was never gone for the others. The
// returns in the first grace after the room starts (the users of the run before) are not
// told one by one.
void TestRoom::presence_grace() {
    Room::Limits limits;
    limits.presence_grace = std::chrono::seconds(10);
    make(AccountStore::Mode::Inline, limits, _time.clock());
    const auto told = [](const FakePeer& p, const QString& what) {
        return p.lines().count(
            QStringLiteral(R"({"content":"%1","type":"notification"})").arg(what));
    };
    FakePeer alice, bob;
    _room->receive(_room->add(alice), login("alice"));
    const Room::SessionId b = _room->add(bob);
    _room->receive(b, login("bob"));
    QCOMPARE(told(alice, "bob 加入了聊天室"), 0);
    QCOMPARE(_room->online(), (QStringList{"alice", "bob"}));

    _time.advance(std::chrono::seconds(11));
    FakePeer carol;
    const Room::SessionId c = _room->add(carol);
    _room->receive(c, login("carol"));
    QCOMPARE(told(alice, "carol 加入了聊天室"), 1);

    // A drop and a return within the grace: nobody hears of it, the lists follow.
    _room->remove(b);
    QCOMPARE(_room->online(), (QStringList{"alice", "carol"}));
    QTRY_COMPARE(alice.lines().last(), R"({"type":"user_list","users":["alice","carol"]})");
    _time.advance(std::chrono::seconds(9));
    FakePeer bob_again;
    _room->receive(_room->add(bob_again), login("bob"));
    QCOMPARE(_room->online(), (QStringList{"alice", "carol", "bob"}));
    _time.advance(std::chrono::seconds(5));
    QTest::qWait(1200);
    QCOMPARE(told(alice, "bob 离开了聊天室"), 0);
    QCOMPARE(told(alice, "bob 加入了聊天室"), 0);

    // Not back: the leave is told once the grace is over, once.
    _room->remove(c);
    QCOMPARE(_room->online(), (QStringList{"alice", "bob"}));
    _time.advance(std::chrono::seconds(5));
    QTest::qWait(1200);
    QCOMPARE(told(alice, "carol 离开了聊天室"), 0);
    _time.advance(std::chrono::seconds(6));
    QTRY_COMPARE(told(alice, "carol 离开了聊天室"), 1);
    QCOMPARE(told(bob_again, "carol 离开了聊天室"), 1);
    QTest::qWait(1200);
    QCOMPARE(told(alice, "carol 离开了聊天室"), 1);
}

QTEST_GUILESS_MAIN(TestRoom)
#include "tst_room.moc"

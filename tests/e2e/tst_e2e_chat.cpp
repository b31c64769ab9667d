// Three people chatting through the real chat server, each with a TcpClient of their own
// and the real login, registration and chat windows, driven by keys and clicks only.
//
// The slots are one story told in order: each builds on the state the previous one left.

#include "app/theme.h"
#include "connection/tcp_client.h"
#include "server/account_store.h"
#include "server/chat_server.h"
#include "support/modal_script.h"
#include "support/ports.h"
#include "support/widgets.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"
#include "windows/register_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace nuvra::support;

using nuvra::connection::TcpClient;
using nuvra::server::AccountStore;
using nuvra::server::ChatServer;
using nuvra::windows::LoginWindow;

namespace {

constexpr int kStepTimeoutMs = 10000;

const QString kRegisterButton = QStringLiteral("注册新账号");
const QString kRegisterTitle = QStringLiteral("注册新账号");
const QString kCancel = QStringLiteral("取消");
const QString kRegistered = QStringLiteral("成功|注册成功！请登录");

// The chat server on a thread of its own: the windows block the UI thread while they
// connect and while the registration dialog waits for its reply, so a server on the UI
// thread could never answer them. Its objects are made, used and destroyed in run().
class ServerThread : public QThread {
public:
    explicit ServerThread(QString db)
        : _db(std::move(db)) {}
    ~ServerThread() override {
        quit();
        wait();
    }

    // Starts the server; the port it listens on, or 0 with error set.
    quint16 serve() {
        start();
        std::unique_lock lock(_mutex);
        _ready.wait(lock, [this] { return _started; });
        return _port;
    }
    QString error;

protected:
    void run() override {
        // The real hashing cost: a handful of accounts, each hashed once, costs well
        // under a second.
        AccountStore accounts;
        if (const auto e = accounts.open(_db))
            return _report(0, *e);
        ChatServer server(accounts);
        if (const auto e = server.listen(QHostAddress(QHostAddress::LocalHost), 0))
            return _report(0, *e);
        _report(server.port(), {});
        exec();
    }

private:
    // A standard mutex rather than a Qt one, so ThreadSanitizer sees the hand-over.
    void _report(quint16 port, const QString& why) {
        const std::lock_guard lock(_mutex);
        _port = port;
        error = why;
        _started = true;
        _ready.notify_all();
    }

    const QString _db;
    std::mutex _mutex;
    std::condition_variable _ready;
    bool _started = false;
    quint16 _port = 0;
};

// One person at the keyboard: their own connection and their own login window.
struct Person {
    Person(const QString& who, quint16 port, const nuvra::app::Locations& where)
        : name(who) {
        client.host = QStringLiteral("127.0.0.1");
        client.port = port;
        login = std::make_unique<LoginWindow>(client, where);
        login->show();
    }

    nuvra::windows::ChatWindow* chat() const { return login->chat_win.get(); }
    QString password() const { return QStringLiteral("pw-") + name + QStringLiteral("-密码"); }

    // The transcript as lines, with each "HH:mm:ss" written as "T".
    QStringList transcript() const {
        static const QRegularExpression hms(QStringLiteral("\\b\\d\\d:\\d\\d:\\d\\d\\b"));
        QString text = chat()->chat_display->toPlainText();
        text.replace(QChar(0x2028), QLatin1Char('\n')); // a <br>
        text.replace(hms, QStringLiteral("T"));
        if (text.isEmpty())
            return {};
        QStringList lines = text.split(QLatin1Char('\n'));
        // The windows of the three users take turns being active, so where the marker of
        // new lines stands depends on the order they were shown in: it is no line.
        lines.removeAll(QStringLiteral("以下为新消息"));
        return lines;
    }
    QStringList users() const { return row_texts(chat()->user_list); }
    void say(const QString& text) { send_line(*chat(), text); }

    const QString name;
    TcpClient client;
    std::unique_ptr<LoginWindow> login; // after client, so the windows go first
};

QStringList online(const QStringList& names) {
    QStringList rows;
    for (const QString& n : names)
        rows << QStringLiteral("🟢 ") + n;
    return rows;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void register_through_the_dialog();
    void taken_name_is_refused_in_the_dialog();
    void log_in_and_see_each_other();
    void public_message_reaches_everyone();
    void private_message_reaches_only_its_pair();
    void leaving_is_seen_by_the_rest();

private:
    // Clicks "注册新账号" in p's login window; fill runs on the open dialog.
    void _run_registration(Person& p, ModalScript& script);

    QTemporaryDir _dir;
    std::unique_ptr<ServerThread> _server;
    std::vector<std::unique_ptr<Person>> _people; // alice, bob, carol
    Person* _alice = nullptr;
    Person* _bob = nullptr;
    Person* _carol = nullptr;
};

void TestEndToEnd::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    nuvra::app::set_theme(*qApp);
    QVERIFY(_dir.isValid());
    _server = std::make_unique<ServerThread>(_dir.filePath(QStringLiteral("accounts.sqlite")));
    const quint16 port = _server->serve();
    QVERIFY2(port != 0, qPrintable(_server->error));

    const nuvra::app::Locations where{_dir.filePath(QStringLiteral("pc_client_config.json")),
                                      closed_url(), dead_bus()};
    for (const char* name : {"alice", "bob", "carol"})
        _people.push_back(std::make_unique<Person>(QString::fromLatin1(name), port, where));
    _alice = _people[0].get();
    _bob = _people[1].get();
    _carol = _people[2].get();
}

void TestEndToEnd::cleanupTestCase() {
    _people.clear();
    _server.reset();
}

void TestEndToEnd::_run_registration(Person& p, ModalScript& script) {
    QPushButton* open = find_button(p.login.get(), kRegisterButton);
    QVERIFY(open);
    // Returns once the dialog has been answered and closed.
    QTest::mouseClick(open, Qt::LeftButton);
    QVERIFY2(script.finished(), "the dialog or its message box never appeared");
    QCOMPARE(script.unexpected, QStringList());
}

void TestEndToEnd::register_through_the_dialog() {
    for (Person* p : {_alice, _bob, _carol}) {
        ModalScript script;
        register_through_dialog(script, p->name, p->password());
        _run_registration(*p, script);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(script.boxes, QStringList{kRegistered});
        QCOMPARE(p->login->reg_dialog->result(), int(QDialog::Accepted));
        // The new name is filled in; the password is the one thing left to type.
        QCOMPARE(p->login->username->text(), p->name);
        QCOMPARE(p->login->password->text(), QString());
    }
}

void TestEndToEnd::taken_name_is_refused_in_the_dialog() {
    QString shown;
    ModalScript script;
    script.dialog(kRegisterTitle, [&shown](QWidget* w) {
        auto* d = static_cast<nuvra::windows::RegisterDialog*>(w);
        // Another spelling of a name in use is the same account.
        QTest::keyClicks(d->username, QStringLiteral("Alice"));
        QTest::keyClicks(d->password, QStringLiteral("other-pw"));
        QTest::keyClicks(d->confirm, QStringLiteral("other-pw"));
        QTest::keyClick(d->confirm, Qt::Key_Return);
        shown = d->status->text();
        QTest::mouseClick(find_button(d, kCancel), Qt::LeftButton);
    });
    _run_registration(*_bob, script);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(shown, QStringLiteral("❌ 用户名已被注册"));
    QCOMPARE(script.boxes, QStringList());
    QCOMPARE(_bob->login->reg_dialog->result(), int(QDialog::Rejected));
}

void TestEndToEnd::log_in_and_see_each_other() {
    QStringList names;
    for (Person* p : {_alice, _bob, _carol}) {
        log_in(*p->login, p->name, p->password());
        QTRY_VERIFY_WITH_TIMEOUT(p->chat() && p->chat()->isVisible(), kStepTimeoutMs);
        QVERIFY(!p->login->isVisible());
        QCOMPARE(p->login->status->text(), QStringLiteral("✅ 登录成功"));
        QCOMPARE(p->chat()->windowTitle(), QStringLiteral("Nuvra - ") + p->name);
        names << p->name;
        // Everyone already there sees the newcomer arrive, and the list grow.
        for (Person* q : {_alice, _bob, _carol}) {
            if (!q->chat())
                break;
            QTRY_COMPARE_WITH_TIMEOUT(q->users(), online(names), kStepTimeoutMs);
        }
    }
    // Lines are written in the event loop's next turn, the user list at once.
    QTRY_COMPARE_WITH_TIMEOUT(_alice->transcript(),
                              (QStringList{"— bob 加入了聊天室 —", "— carol 加入了聊天室 —"}),
                              kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_bob->transcript(), QStringList{"— carol 加入了聊天室 —"},
                              kStepTimeoutMs);
    QCOMPARE(_carol->transcript(), QStringList());
}

void TestEndToEnd::public_message_reaches_everyone() {
    _alice->say(QStringLiteral("大家好 <b>everyone</b> 👋"));
    const QStringList line{"alice T", "大家好 <b>everyone</b> 👋"};
    QTRY_COMPARE_WITH_TIMEOUT(_alice->transcript().mid(2), line, kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_bob->transcript().mid(1), line, kStepTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_carol->transcript(), line, kStepTimeoutMs);
    QCOMPARE(_alice->chat()->msg_input->toPlainText(), QString());
}

void TestEndToEnd::private_message_reaches_only_its_pair() {
    _bob->say(QStringLiteral("/msg alice 悄悄话"));
    const QStringList line{"🔒 bob T", "悄悄话"};
    QTRY_COMPARE_WITH_TIMEOUT(_alice->transcript().mid(4), line, kStepTimeoutMs);
    // The sender's copy.
    QTRY_COMPARE_WITH_TIMEOUT(_bob->transcript().mid(3), line, kStepTimeoutMs);
    // Carol is checked once bob has left: the notice of it reaches her after anything
    // bob's private line could have brought.
}

void TestEndToEnd::leaving_is_seen_by_the_rest() {
    _bob->chat()->close();
    QVERIFY(!_bob->chat()->isVisible());
    for (Person* p : {_alice, _carol}) {
        QTRY_COMPARE_WITH_TIMEOUT(p->transcript().last(), QStringLiteral("— bob 离开了聊天室 —"),
                                  kStepTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(p->users(), online({"alice", "carol"}), kStepTimeoutMs);
    }
    QCOMPARE(_carol->transcript(),
             (QStringList{"alice T", "大家好 <b>everyone</b> 👋", "— bob 离开了聊天室 —"}));
    QCOMPARE(_alice->transcript(), (QStringList{"— bob 加入了聊天室 —", "— carol 加入了聊天室 —",
                                                "alice T", "大家好 <b>everyone</b> 👋", "🔒 bob T",
                                                "悄悄话", "— bob 离开了聊天室 —"}));
    // Bob's own window, hidden now, records the end of his connection.
    QTRY_COMPARE_WITH_TIMEOUT(_bob->transcript().last(),
                              QStringLiteral("— ⚠️ 连接已断开 —"), kStepTimeoutMs);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e_chat.moc"

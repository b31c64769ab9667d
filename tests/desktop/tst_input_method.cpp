// Typing Chinese through a real input method: fcitx5 with its pinyin engine, on a private
// X server and a private session bus, keys pressed through the X server as a keyboard
// would, so they take the road a user's keys take (the X connection, Qt's input context,
// fcitx5 over D-Bus) and come back as committed text.

#include "app/theme.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <functional>
#include <memory>
#include <optional>

using namespace nuvra::support;

namespace {

constexpr int kStartMs = 10'000;   // Xvfb and the bus
constexpr int kEngineMs = 120'000; // fcitx5 until its pinyin dictionaries are loaded
constexpr int kCommitMs = 20'000;  // a typed word until it is committed
constexpr int kAttemptMs = 2'000;  // one try at it
constexpr int kKeyDelayMs = 60;    // between the keys of a word, as xdotool types them

// Pinyin first, the keyboard layout second: the group starts in pinyin.
constexpr char kProfile[] = R"([Groups/0]
Name=Default
Default Layout=us
DefaultIM=pinyin

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=pinyin
Layout=

[GroupOrder]
0=Default
)";

constexpr char kConfig[] = R"([Behavior]
ActiveByDefault=True
ShareInputState=All
)";

bool write_file(const QString& path, const char* text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) > 0;
}

// Reads a process's output until a line that contains what, or the time is up.
bool wait_for_output(QProcess& p, const QByteArray& what, int ms, QByteArray* seen) {
    QElapsedTimer t;
    t.start();
    while (!seen->contains(what)) {
        const int left = ms - int(t.elapsed());
        if (left <= 0 || p.state() == QProcess::NotRunning)
            return false;
        p.waitForReadyRead(qMin(left, 200));
        *seen += p.readAll();
    }
    return true;
}

// Waits until the file holds what, or the time is up; the process writing it must run on.
bool wait_for_log(const QProcess& p, const QString& path, const QByteArray& what, int ms,
                  QByteArray* seen) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            *seen = f.readAll();
        if (seen->contains(what))
            return true;
        if (t.elapsed() > ms || p.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(100);
    }
}

// Xvfb, dbus-daemon and fcitx5, each ended with this object. Set up before the
// application object, which connects to the display they make.
class Desktop {
public:
    ~Desktop() {
        for (QProcess* p : {&_fcitx, &_bus, &_x}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(3000);
            }
        }
        // fcitx5 leaves some of its files read-only, which would keep the folder.
        QDirIterator files(_home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                           QDirIterator::Subdirectories);
        while (files.hasNext())
            QFile::setPermissions(files.next(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Empty when all is running; otherwise why not.
    QString start() {
        for (const char* program : {"Xvfb", "dbus-daemon", "fcitx5", "fcitx5-remote", "xdotool"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                return QStringLiteral("%1 is not installed (scripts/test installs it)")
                    .arg(QString::fromLatin1(program));
        }
        if (!_home.isValid())
            return QStringLiteral("no temporary folder");
        const QString home = _home.path();
        QDir().mkpath(home + QStringLiteral("/run"));
        QFile::setPermissions(home + QStringLiteral("/run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!write_file(home + QStringLiteral("/config/fcitx5/profile"), kProfile) ||
            !write_file(home + QStringLiteral("/config/fcitx5/config"), kConfig))
            return QStringLiteral("cannot write fcitx5's settings");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));

        // Xvfb writes the number of the display it chose to the descriptor given.
        _x.setProcessChannelMode(QProcess::SeparateChannels);
        _x.setStandardErrorFile(QProcess::nullDevice());
        _x.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
        QByteArray seen;
        if (!wait_for_output(_x, "\n", kStartMs, &seen))
            return QStringLiteral("Xvfb did not start a display");
        display = QStringLiteral(":") + QString::fromLatin1(seen.trimmed());
        env.insert(QStringLiteral("DISPLAY"), display);

        _bus.setProcessEnvironment(env);
        _bus.setStandardErrorFile(QProcess::nullDevice());
        _bus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        seen.clear();
        if (!wait_for_output(_bus, "\n", kStartMs, &seen))
            return QStringLiteral("dbus-daemon did not start a bus");
        bus = QString::fromLatin1(seen.trimmed());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);

        // To a file: a pipe that nobody reads once the engine is up would stall fcitx5.
        _fcitx.setProcessEnvironment(env);
        _fcitx.setProcessChannelMode(QProcess::MergedChannels);
        _fcitx.setStandardOutputFile(log_path());
        _fcitx.start(
            QStringLiteral("fcitx5"),
            {QStringLiteral("--disable=all"),
             QStringLiteral("--enable=keyboard,dbus,dbusfrontend,xcb,pinyin,punctuation")});
        seen.clear();
        if (!wait_for_log(_fcitx, log_path(), "Loaded addon pinyin", kEngineMs, &seen))
            return QStringLiteral("fcitx5 did not load its pinyin engine "
                                  "(fcitx5-chinese-addons): ") +
                   QString::fromLocal8Bit(seen.right(600));
        _env = env;
        return {};
    }

    // Switches the focused field to pinyin, presses the keys of text, then space to commit
    // the first candidate.
    bool type(const QString& text) {
        // The field's focus reaches fcitx5 over D-Bus, through this thread's event loop,
        // and only a focused input context can be switched on: turn the loop until it is.
        if (!QTest::qWaitFor(
                [this] {
                    return _remote({QStringLiteral("-o")}) && _remote({}) == QByteArrayLiteral("2");
                },
                kCommitMs))
            return false;
        QProcess xdotool;
        xdotool.setProcessEnvironment(_env);
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                  QString::number(kKeyDelayMs), text});
        if (!xdotool.waitForFinished(kCommitMs) || xdotool.exitCode() != 0)
            return false;
        QTest::qWait(300); // the candidates come back over D-Bus
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("space")});
        return xdotool.waitForFinished(kCommitMs) && xdotool.exitCode() == 0;
    }

    QString log_path() const { return _home.filePath(QStringLiteral("fcitx5.log")); }
    QString display;
    QString bus;

private:
    // fcitx5-remote's answer: without arguments 0 (no input method), 1 (off) or 2 (on).
    std::optional<QByteArray> _remote(const QStringList& arguments) {
        QProcess remote;
        remote.setProcessEnvironment(_env);
        remote.start(QStringLiteral("fcitx5-remote"), arguments);
        if (!remote.waitForFinished(kCommitMs) || remote.exitCode() != 0)
            return std::nullopt;
        return remote.readAllStandardOutput().trimmed();
    }

    QTemporaryDir _home;
    QProcessEnvironment _env;
    QProcess _x;
    QProcess _bus;
    QProcess _fcitx;
};

Desktop* desktop = nullptr;
QString not_ready; // why the input method could not run, or empty

bool focus_on(QWidget* window, QWidget* field) {
    window->show();
    window->raise();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
        return false;
    field->setFocus();
    return field->hasFocus();
}

} // namespace

class TestInputMethod : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void pinyin_is_committed_as_chinese_data();
    void pinyin_is_committed_as_chinese();
};

void TestInputMethod::initTestCase() {
    if (!not_ready.isEmpty())
        QSKIP(qPrintable(not_ready));
    const QString plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) +
        QStringLiteral("/platforminputcontexts/libfcitx5platforminputcontextplugin.so");
    if (!QFile::exists(plugin))
        QSKIP("fcitx5-frontend-qt6 is not installed: Qt 6 has no way to fcitx5");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

// What fcitx5 said, to tell a key that never reached it from an engine that did not answer.
void TestInputMethod::cleanup() {
    if (!QTest::currentTestFailed() || !desktop)
        return;
    QFile log(desktop->log_path());
    if (log.open(QIODevice::ReadOnly))
        qWarning().noquote() << "fcitx5:" << QString::fromLocal8Bit(log.readAll().right(2000));
}

void TestInputMethod::pinyin_is_committed_as_chinese_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("pinyin");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("login-name") << "login"
                                << "nihao"
                                << "你好";
    QTest::newRow("chat-editor") << "chat"
                                 << "nihao"
                                 << "你好";
    QTest::newRow("chat-editor-second-word") << "chat"
                                             << "zhongwen"
                                             << "中文";
}

// The field's focus reaches fcitx5 over D-Bus some time after Qt gives it, and keys
// pressed before that arrive as plain letters: those are cleared and the word typed again,
// until it comes out in Chinese or the time is up.
bool type_until_committed(QWidget* field, const std::function<QString()>& text,
                          const QString& pinyin, const QString& chinese) {
    QElapsedTimer t;
    t.start();
    do {
        if (auto* line = qobject_cast<QLineEdit*>(field))
            line->clear();
        else if (auto* edit = qobject_cast<QTextEdit*>(field))
            edit->clear();
        if (!desktop->type(pinyin))
            return false;
        if (QTest::qWaitFor([&] { return text() == chinese; }, kAttemptMs))
            return true;
    } while (t.elapsed() < kCommitMs);
    return false;
}

void TestInputMethod::pinyin_is_committed_as_chinese() {
    QFETCH(QString, where);
    QFETCH(QString, pinyin);
    QFETCH(QString, chinese);

    if (where == QLatin1String("login")) {
        QTemporaryDir dir;
        nuvra::connection::TcpClient client;
        nuvra::windows::LoginWindow win(
            client,
            {dir.filePath(QStringLiteral("pc_client_config.json")), closed_url(), dead_bus()});
        QVERIFY(focus_on(&win, win.username));
        QVERIFY(type_until_committed(
            win.username, [&] { return win.username->text(); }, pinyin, chinese));
        QCOMPARE(win.username->text(), chinese);
        return;
    }
    ChatSession s;
    QVERIFY(s.open());
    QTextEdit* editor = s.win->msg_input;
    QVERIFY(focus_on(s.win.get(), editor));
    QVERIFY(type_until_committed(
        editor, [&] { return editor->toPlainText(); }, pinyin, chinese));
    QCOMPARE(editor->toPlainText(), chinese);
}

int main(int argc, char** argv) {
    Desktop started;
    not_ready = started.start();
    if (not_ready.isEmpty()) {
        desktop = &started;
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", started.display.toLocal8Bit());
        qputenv("DBUS_SESSION_BUS_ADDRESS", started.bus.toLocal8Bit());
        qputenv("QT_IM_MODULE", "fcitx5");
    }
    QApplication app(argc, argv);
    nuvra::app::set_theme(app);
    TestInputMethod test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_input_method.moc"

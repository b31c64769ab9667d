/*
 * Tests the chat window's tray icon on a private X display and a private D-Bus session bus that
 * main starts. StandInWatcher plays the desktop's status-notifier watcher from a thread of its
 * own. initTestCase opens a "test-side" connection for calls into the icon's item and, unless the
 * run was started with "--no-host", registers the watcher on a separate connection so that Qt
 * finds a tray host. The tests read the item's ToolTip and IconPixmap through _item_property,
 * tool_tip_text and icon_bytes, send Activate as a tray click would, and drive the window's tray
 * menu. cleanupTestCase unregisters the watcher, deletes it in its own thread and closes both
 * connections.
 */
#include "app/theme.h"
#include "connection/wire.h"
#include "support/private_desktop.h"
#include "support/window_fixture.h"
#include "windows/chat_window.h"
#include "windows/notifier.h"
#include "windows/tray_icon.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFile>
#include <QMenu>
#include <QMutex>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <cstring>
#include <memory>

using namespace nuvra::support;
using nuvra::windows::TrayIcon;

namespace {

// Timeout for each D-Bus call and for waiting until the watcher sees an item. The item answers
// only when the GUI thread's event loop turns, so every wait here polls instead of blocking.
constexpr int kCallMs = 20000;
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
// Name of the watcher's own bus connection, opened in initTestCase and looked up again by name in
// the watcher's thread and in cleanupTestCase. It keeps the watcher's object and service apart
// from the "test-side" connection.
const char* const kWatcherConnection = "stand-in-host";

// Whether this run has a tray host on its bus; each run is a process of its own, since
// Qt looks for the host once per process.
bool g_with_host = true;

} // namespace

// Stands in for the desktop's tray: the watcher that items register with, with a host.
// It lives in a thread of its own, since Qt asks it with blocking calls from the GUI thread.
class StandInWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // Always claims a registered host, which is what lets Qt treat a system tray as available in a
    // run that has the watcher.
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    // Called from the GUI thread by the tests and from the watcher's thread when a D-Bus property
    // Get arrives, so the list is copied under _lock.
    QStringList items() const {
        QMutexLocker lock(&_lock);
        return _items;
    }

public slots:
    // Exported with ExportAllContents. Qt D-Bus fills the trailing QDBusMessage with the incoming
    // call, and that parameter is not part of the method's D-Bus signature.
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        QMutexLocker lock(&_lock);
        // An item may give its path instead of its name: then the sender is the service.
        _items << (service.startsWith(QLatin1Char('/')) ? message.service() : service);
    }
    // Host registrations are accepted and dropped; host_registered answers true either way.
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    // Guards _items, because registration runs in the watcher's thread while the tests read the
    // list from the GUI thread. It is mutable so that the const getter can lock it.
    mutable QMutex _lock;
    // Kept in registration order and never pruned, so an item from an earlier test may still be
    // listed ahead of the current one.
    QStringList _items;
};

class TestTrayIcon : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void count_is_painted_and_capped();
    void icon_registered_with_count_and_tooltip();
    void click_raises_the_window();
    void close_hides_to_tray_when_chosen();
    void count_is_legible_small();
    void count_is_legible_small_data();
    void program_icon_is_built_in();
    void no_host_no_icon();

private:
    // Gives one property of the most recently registered item. It returns an invalid QVariant when
    // no item is registered, when the call fails or when the timeout runs out.
    QVariant _item_property(const QString& name);
    // Looks up the connection opened in initTestCase by its name. It is usable only between
    // initTestCase and cleanupTestCase.
    QDBusConnection _test_bus() { return QDBusConnection(QStringLiteral("test-side")); }

    // Owns the watcher's event loop and serves its bus calls. It stays null in a "--no-host" run,
    // and cleanupTestCase uses that to skip the watcher's teardown.
    std::unique_ptr<QThread> _watcher_thread;
    // Deleted inside the watcher thread by cleanupTestCase, not by this object, which is why it is
    // a raw pointer.
    StandInWatcher* _watcher = nullptr;
};

void TestTrayIcon::initTestCase() {
    nuvra::app::set_theme(*qApp);
    // main forces QT_QPA_PLATFORM to xcb; this check stops the whole run early if that setting did
    // not take effect.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // Connects to the private bus by its address under a name of its own, so the tests' calls to
    // the item leave from a client other than the program's.
    QVERIFY(QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                          QStringLiteral("test-side"))
                .isConnected());
    // A "--no-host" run leaves the bus without any watcher at all.
    if (!g_with_host)
        return;
    _watcher_thread = std::make_unique<QThread>();
    _watcher_thread->start();
    // A second named connection, so that the watcher's service name belongs to a different bus
    // client than the item's.
    QDBusConnection host = QDBusConnection::connectToBus(
        qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), kWatcherConnection);
    QVERIFY(host.isConnected());
    // Registered and later gone in its own thread, which serves its calls.
    _watcher = new StandInWatcher;
    // Moved before it is registered, so that D-Bus delivers the watcher's calls to its own thread.
    // The watcher can then answer while the GUI thread blocks on Qt's calls to it.
    _watcher->moveToThread(_watcher_thread.get());
    bool registered = false;
    // Runs the registration inside the watcher's thread and waits for it to finish. Capturing
    // registered by reference works only because BlockingQueuedConnection returns after the lambda
    // has run.
    QMetaObject::invokeMethod(
        _watcher,
        [&] {
            QDBusConnection bus(kWatcherConnection);
            // Registers the object before the service, and && skips the service when the object
            // fails. Once the name appears on the bus, the object is already in place to answer.
            registered = bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), _watcher,
                                            QDBusConnection::ExportAllContents) &&
                         bus.registerService(kWatcherService);
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(registered);
}

void TestTrayIcon::cleanupTestCase() {
    if (_watcher_thread) {
        // Unregisters and deletes the watcher in the thread that owns it, and blocks until that is
        // done, before the thread is stopped.
        QMetaObject::invokeMethod(
            _watcher,
            [this] {
                QDBusConnection host(kWatcherConnection);
                host.unregisterService(kWatcherService);
                host.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
                delete _watcher;
            },
            Qt::BlockingQueuedConnection);
        _watcher = nullptr;
        // quit followed by wait, so the thread has ended before the unique_ptr destroys its
        // QThread.
        _watcher_thread->quit();
        _watcher_thread->wait();
        // Disconnected only after the watcher's thread, which used this connection, has finished.
        QDBusConnection::disconnectFromBus(kWatcherConnection);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("test-side"));
}

// Asked without blocking: the item lives in this thread, which must turn to answer.
QVariant TestTrayIcon::_item_property(const QString& name) {
    // The watcher keeps items in registration order, so the last entry belongs to the most
    // recently opened window.
    const QStringList items = _watcher->items();
    if (items.isEmpty())
        return QVariant();
    // Properties.Get on the item's object path; the item interface name and the property name are
    // its two arguments.
    QDBusMessage get = QDBusMessage::createMethodCall(
        items.last(), kItemPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << kItemInterface << name;
    // asyncCall with qWaitFor keeps this thread's event loop turning, and that loop is where the
    // item answers. A blocking call would wait on itself until the timeout.
    QDBusPendingCall call = _test_bus().asyncCall(get, kCallMs);
    if (!QTest::qWaitFor([&] { return call.isFinished(); }, kCallMs) || call.isError())
        return QVariant();
    // Get returns a single variant argument. It is unwrapped from QDBusVariant, and for struct
    // properties the inner value is still a QDBusArgument.
    return call.reply().arguments().value(0).value<QDBusVariant>().variant();
}

namespace {

// The title of a status-notifier tool tip: (icon name, pixmaps, title, text).
QString tool_tip_text(const QVariant& value) {
    // The D-Bus signature read here is (s a(iiay) s s).
    const QDBusArgument arg = value.value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    // Each pixmap is read only to step past it to the title and the text.
    arg.beginArray();
    while (!arg.atEnd()) {
        int width, height;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    // Example: title "Nuvra - alice" with empty text gives "Nuvra - alice"; with text "x" it gives
    // "Nuvra - alice|x".
    return text.isEmpty() ? title : title + QLatin1Char('|') + text;
}

// The icon's pixels as the tray is given them, all sizes in one.
QByteArray icon_bytes(const QVariant& value) {
    const QDBusArgument arg = value.value<QDBusArgument>();
    QByteArray all;
    arg.beginArray();
    while (!arg.atEnd()) {
        int width, height;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
        // Joins the bytes of every size, so a change in any one size makes the whole result
        // differ, which is all that the tests compare.
        all += bytes;
    }
    arg.endArray();
    return all;
}

QByteArray lines(int count) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += nuvra::connection::write({{"type", "message"},
                                           {"sender", "bob"},
                                           {"content", QStringLiteral("line %1").arg(i)},
                                           {"timestamp", "10:00:00"}});
    return bytes;
}

} // namespace

void TestTrayIcon::count_is_painted_and_capped() {
    QPixmap blank(64, 64);
    blank.fill(Qt::black);
    const QIcon base(blank);
    // A count of 0 leaves the icon's pixels exactly as they were.
    QCOMPARE(TrayIcon::with_count(base, 0).pixmap(64).toImage(), blank.toImage());
    const QImage three = TrayIcon::with_count(base, 3).pixmap(64).toImage();
    const QImage many = TrayIcon::with_count(base, 250).pixmap(64).toImage();
    // The badge sits in the lower right corner, in the danger colour; the upper left stays.
    QCOMPARE(three.pixelColor(2, 2), QColor(Qt::black));
    // On a 64-pixel image this samples x 61, y 48, a point inside the badge.
    const QColor badge = three.pixelColor(three.width() - 3, three.height() * 3 / 4);
    QVERIFY2(badge.red() > 200 && badge.green() < 100, qPrintable(badge.name()));
    QVERIFY(three != many);
    // Because 250 and 100 paint identically while 3 differs, the cap lies at or below 100.
    QCOMPARE(many, TrayIcon::with_count(base, 100).pixmap(64).toImage()); // "99+" for both
}

void TestTrayIcon::icon_registered_with_count_and_tooltip() {
    if (!g_with_host)
        QSKIP("this run has no tray host");
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(s.win->tray_icon());
    // Expects exactly one item, because this is the first test in declaration order to open a
    // window.
    QTRY_COMPARE_WITH_TIMEOUT(_watcher->items().size(), 1, kCallMs);
    QCOMPARE(tool_tip_text(_item_property(QStringLiteral("ToolTip"))),
             QStringLiteral("Nuvra - alice"));
    const QByteArray plain = icon_bytes(_item_property(QStringLiteral("IconPixmap")));
    QVERIFY(!plain.isEmpty());

    // Another window takes activation, so the messages that arrive count as unread while the chat
    // window is not active.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    QVERIFY(!s.win->isActiveWindow());
    s.say(lines(3));
    // Three lines give a count of 3. The tooltip then gains "(3)", and the icon's pixels change
    // from the plain reading.
    QTRY_COMPARE(s.win->tray_icon()->unread(), 3);
    QTRY_COMPARE(tool_tip_text(_item_property(QStringLiteral("ToolTip"))),
                 QStringLiteral("Nuvra - alice (3)"));
    QTRY_VERIFY(icon_bytes(_item_property(QStringLiteral("IconPixmap"))) != plain);

    // Activating the chat window clears the count at once. The tooltip and the icon then go back
    // to their first readings, byte for byte.
    s.win->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s.win.get()));
    QCOMPARE(s.win->tray_icon()->unread(), 0);
    QTRY_COMPARE(tool_tip_text(_item_property(QStringLiteral("ToolTip"))),
                 QStringLiteral("Nuvra - alice"));
    QTRY_COMPARE(icon_bytes(_item_property(QStringLiteral("IconPixmap"))), plain);
    s.win.reset();
}

void TestTrayIcon::click_raises_the_window() {
    if (!g_with_host)
        QSKIP("this run has no tray host");
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(QTest::qWaitForWindowExposed(s.win.get()));
    // Checks only that the list is non-empty, because the previous test's item may still be
    // listed.
    QTRY_VERIFY_WITH_TIMEOUT(!_watcher->items().isEmpty(), kCallMs);
    s.win->hide();
    QVERIFY(!s.win->isVisible());

    // Activate sent to the latest item, as a tray click would send it.
    QDBusMessage click = QDBusMessage::createMethodCall(_watcher->items().last(), kItemPath,
                                                        kItemInterface, QStringLiteral("Activate"));
    // Activate takes two int32 arguments, for x and y.
    click << 10 << 10;
    QDBusPendingCall call = _test_bus().asyncCall(click, kCallMs);
    QVERIFY(QTest::qWaitFor([&] { return call.isFinished(); }, kCallMs));
    // If the call fails, the bus's error text is printed.
    QVERIFY2(!call.isError(), qPrintable(call.error().message()));
    QTRY_VERIFY(s.win->isVisible());
    QTRY_VERIFY(s.win->isActiveWindow());

    // The menu: show the window, the choice to keep it in the tray (off by default), or
    // quit, which closes it as its close button does.
    QMenu* menu = s.win->tray_icon()->icon()->contextMenu();
    QVERIFY(menu);
    QList<QAction*> actions = menu->actions();
    // Drops separators, so the count and the indexes below refer to real actions only.
    actions.removeIf([](const QAction* a) { return a->isSeparator(); });
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), QStringLiteral("显示窗口"));
    QCOMPARE(actions[1]->text(), QStringLiteral("关闭窗口时隐藏到托盘"));
    QVERIFY(actions[1]->isCheckable());
    QVERIFY(!actions[1]->isChecked());
    QCOMPARE(actions[2]->text(), QStringLiteral("退出"));
    s.win->hide();
    // Triggering the first action shows the hidden window again.
    actions[0]->trigger();
    QTRY_VERIFY(s.win->isVisible());
    // The last action hides the window and ends the connection, so the peer's socket becomes
    // unconnected.
    actions[2]->trigger();
    QVERIFY(!s.win->isVisible());
    QTRY_COMPARE(s.peer->state(), QAbstractSocket::UnconnectedState);
    s.win.reset();
}

// With the choice on, closing the window hides it in the tray and the connection lives on;
// the choice is kept in the file and comes back in the next window; "退出" still ends it all.
void TestTrayIcon::close_hides_to_tray_when_chosen() {
    if (!g_with_host)
        QSKIP("this run has no tray host");
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(s.win->tray_icon());
    // The window carries a non-null icon of its own.
    QVERIFY(!s.win->windowIcon().isNull());
    QAction* keep = nullptr;
    QAction* quit = nullptr;
    // Looks up the actions by their text, not by their place in the menu.
    for (QAction* a : s.win->tray_icon()->icon()->contextMenu()->actions()) {
        if (a->text() == QStringLiteral("关闭窗口时隐藏到托盘"))
            keep = a;
        if (a->text() == QStringLiteral("退出"))
            quit = a;
    }
    QVERIFY(keep && quit);

    // Off: the window's close button ends the connection, as ever.
    QVERIFY(s.win->close());
    QTRY_COMPARE(s.peer->state(), QAbstractSocket::UnconnectedState);

    ChatSession kept;
    QFile file(kept.locations().config_file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Written before open, so the new window reads these members and the save that follows has
    // existing members to keep.
    file.write(R"({"host": "h.example", "port": 1})");
    file.close();
    QVERIFY(kept.open());
    for (QAction* a : kept.win->tray_icon()->icon()->contextMenu()->actions()) {
        if (a->text() == QStringLiteral("关闭窗口时隐藏到托盘"))
            keep = a;
        else if (a->text() == QStringLiteral("退出"))
            quit = a;
    }
    // The file has no hide_to_tray member, so the choice starts off.
    QVERIFY(!keep->isChecked());
    // Triggering turns the choice on, and the file is rewritten at once with hide_to_tray after
    // the existing members, which keep their order.
    keep->trigger();
    QVERIFY(kept.win->tray_icon()->hide_on_close());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             QByteArray(R"({"host": "h.example", "port": 1, "hide_to_tray": true})"));
    file.close();

    // close now returns false. The window is only hidden, and a message sent afterwards still
    // reaches the transcript over the same live connection.
    QVERIFY(!kept.win->close());
    QVERIFY(!kept.win->isVisible());
    kept.say(lines(1));
    QTRY_VERIFY(kept.transcript().endsWith(QStringLiteral("line 0")));
    QCOMPARE(kept.peer->state(), QAbstractSocket::ConnectedState);

    // A window opened later finds the choice made.
    kept.win.reset();
    QVERIFY(kept.open());
    for (QAction* a : kept.win->tray_icon()->icon()->contextMenu()->actions()) {
        if (a->text() == QStringLiteral("关闭窗口时隐藏到托盘"))
            keep = a;
        else if (a->text() == QStringLiteral("退出"))
            quit = a;
    }
    QVERIFY(keep->isChecked());
    // Quitting ends the connection even though hiding to the tray is on.
    quit->trigger();
    QVERIFY(!kept.win->isVisible());
    QTRY_COMPARE(kept.peer->state(), QAbstractSocket::UnconnectedState);
    kept.win.reset();
}

// At the tray's small sizes the count is drawn for that size, tall enough to read.
void TestTrayIcon::count_is_legible_small() {
    QFETCH(int, side);
    QPixmap blank(64, 64);
    blank.fill(Qt::black);
    // Count 7 on a black 64-pixel icon, drawn at the data row's side length.
    const QImage drawn = TrayIcon::with_count(QIcon(blank), 7).pixmap(side).toImage();
    QCOMPARE(drawn.size(), QSize(side, side));
    // If no near-white pixel is found, bottom - top + 1 comes out as -side and the check fails.
    int top = side, bottom = -1;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const QColor c = drawn.pixelColor(x, y);
            // Near-white pixels are taken as the digit's; the black background and the red badge,
            // whose green is below 100, are left out.
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    // Needs side*35/100 rows: 5 for side 16, 7 for 22, 8 for 24 and 11 for 32.
    QVERIFY2(bottom - top + 1 >= side * 35 / 100,
             qPrintable(QStringLiteral("digit %1 px tall").arg(bottom - top + 1)));
}

void TestTrayIcon::count_is_legible_small_data() {
    QTest::addColumn<int>("side");
    // Four small sizes, from 16 to 32 pixels.
    QTest::newRow("16") << 16;
    QTest::newRow("22") << 22;
    QTest::newRow("24") << 24;
    QTest::newRow("32") << 32;
}

// The program's own icon, built in, not a stand-in: without an installed theme it is the
// packaged picture.
void TestTrayIcon::program_icon_is_built_in() {
    // When the theme has an icon under the program's name, that icon is used, so the packaged
    // picture cannot be compared.
    if (!QIcon::fromTheme(nuvra::windows::APP_ICON.toString()).isNull())
        QSKIP("the program is installed here: the theme's icon is used");
    const QIcon icon = nuvra::windows::program_icon();
    QVERIFY(!icon.isNull());
    const QImage drawn = icon.pixmap(64).toImage();
    QCOMPARE(drawn.size(), QSize(64, 64));
    // The packaged image is scaled smoothly to 64x64 and converted to the drawn image's format, so
    // that pixelColor compares like with like.
    const QImage packaged = QImage(QStringLiteral(":/nuvra/nuvra.png"))
                                .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(drawn.format());
    QVERIFY(!packaged.isNull());
    // Compares only the centre pixel, at 32,32, not the whole image.
    QCOMPARE(drawn.pixelColor(32, 32), packaged.pixelColor(32, 32));
}

void TestTrayIcon::no_host_no_icon() {
    if (g_with_host)
        QSKIP("this run has a tray host");
    // With no watcher on the bus, Qt reports no tray, and the window must then make no tray icon.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    ChatSession s;
    QVERIFY(s.open());
    QVERIFY(!s.win->tray_icon());
    // Nothing was put on the bus for a tray, and the window works as ever.
    const QStringList names = _test_bus().interface()->registeredServiceNames().value();
    for (const QString& name : names)
        QVERIFY2(!name.startsWith(QStringLiteral("org.kde.StatusNotifierItem")), qPrintable(name));
    // Messages still arrive and reach the transcript.
    s.say(lines(2));
    QTRY_VERIFY(s.transcript().endsWith(QStringLiteral("line 1")));
}

// Runs on a display and a bus of its own: "--no-host" leaves the bus without a tray.
int main(int argc, char** argv) {
    std::vector<char*> args;
    // Removes "--no-host" before QApplication and QTest see the arguments, because QTest does not
    // accept options it does not know.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-host") == 0)
            g_with_host = false;
        else
            args.push_back(argv[i]);
    }
    // Passed as argc and argv. QApplication takes argc by reference, so count must live until the
    // application is gone, which it does here.
    int count = int(args.size());
    // The display and the bus are started before QApplication, because the xcb plugin connects to
    // DISPLAY when the application is built.
    PrivateDisplay display;
    PrivateBus bus;
    if (!display.start() || !bus.start()) {
        std::fprintf(stderr, "Xvfb (package xvfb) or dbus-daemon (package dbus) did not start\n");
        return 1;
    }
    qputenv("DISPLAY", display.name.toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Unsets the host desktop's hints, so that Qt picks no desktop-specific platform theme.
    for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME"})
        qunsetenv(desktop);
    int status = 0;
    {
        QApplication app(count, args.data());
        TestTrayIcon test;
        status = QTest::qExec(&test, count, args.data());
    }
    return status;
}

#include "tst_tray_icon.moc"

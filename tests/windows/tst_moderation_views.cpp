// What a moderator and a user with a reset password see: a deleted line in the transcript,
// the deletion in the context menu, and the new-password dialog.

#include "app/theme.h"
#include "connection/protocol.h"
#include "windows/password_dialog.h"
#include "windows/transcript_view.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

namespace protocol = nuvra::connection::protocol;
using nuvra::windows::PasswordDialog;
using nuvra::windows::TranscriptView;

namespace {

// delete_action matches menu entries against this text exactly, so it must be the same text the
// view gives its deletion entry.
const QString kDeleteAction = QStringLiteral("删除此消息");

// The id is the one the line was stored under; std::nullopt stands for a line that was never
// stored, which cannot be deleted.
protocol::ChatLine line(const QString& content, std::optional<qint64> id) {
    protocol::ChatLine l{false, QStringLiteral("bob"), content, "10:00:00"};
    l.id = id;
    return l;
}

// Line breaks inside a paragraph come back from toPlainText as U+2028; replacing them lets
// expected texts use '\n'.
QString shown(const TranscriptView& view) {
    return view.toPlainText().replace(QChar(0x2028), QLatin1Char('\n'));
}

// Returns the centre of the cursor rectangle at the start of the first paragraph that contains the
// text, or (-1, -1) if there is none.
QPoint point_of(const TranscriptView& view, const QString& text) {
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().contains(text))
            return view.cursorRect(QTextCursor(b)).center();
    }
    return {-1, -1};
}

QAction* delete_action(TranscriptView& view, const QString& text) {
    // The menu is scheduled for deletion, so each call leaves none behind; the returned action
    // stays usable until the event loop next runs.
    QMenu* menu = view.context_menu_at(point_of(view, text));
    menu->deleteLater();
    for (QAction* a : menu->actions()) {
        if (a->text() == kDeleteAction)
            return a;
    }
    return nullptr;
}

} // namespace

class TestModerationViews : public QObject {
    Q_OBJECT

private slots:
    // Sets the theme once, before any view in the tests below is made.
    void initTestCase() { nuvra::app::set_theme(*qApp); }
    void deleted_line_keeps_its_sender();
    void deletion_reaches_a_waiting_line();
    void menu_offers_deletion_only_to_moderators();
    void password_dialog_checks_its_fields_data();
    void password_dialog_checks_its_fields();
};

void TestModerationViews::deleted_line_keeps_its_sender() {
    TranscriptView view;
    view.resize(500, 400);
    view.show();
    view.append_message(line(QStringLiteral("first https://example.org/x"), 7));
    view.append_message(line(QStringLiteral("second"), 8));
    view.append_message(protocol::Notice{QStringLiteral("a notice")});
    // Lines are written in a later turn of the event loop, so waiting for the last one means all
    // three are written.
    QTRY_VERIFY(shown(view).contains(QStringLiteral("a notice")));
    QVERIFY(view.delete_line(7));
    // The deleted line keeps its sender and time, and only its content is replaced by the
    // deleted-line text.
    QCOMPARE(shown(view), QStringLiteral("bob 10:00:00\n此消息已被管理员删除\n"
                                         "bob 10:00:00\nsecond\n— a notice —"));
    // What was a link is no link any more.
    const QTextBlock first = view.document()->begin();
    for (auto it = first.begin(); !it.atEnd(); ++it)
        QVERIFY(!it.fragment().charFormat().isAnchor());
    // An id that is not shown returns false.
    QVERIFY(!view.delete_line(99));
    // Twice is the same as once.
    QVERIFY(view.delete_line(7));
    QCOMPARE(shown(view).count(protocol::kDeletedLine), 1);
}

void TestModerationViews::deletion_reaches_a_waiting_line() {
    TranscriptView view;
    // This view is never shown and no event loop has run, so the line is still waiting.
    view.append_message(line(QStringLiteral("not yet written"), 5));
    // Lines are written in a later turn of the event loop: this one still waits.
    QVERIFY(!shown(view).contains(QStringLiteral("not yet written")));
    QVERIFY(view.delete_line(5));
    QTRY_VERIFY(shown(view).contains(protocol::kDeletedLine));
    // The deletion applies to the queued line, so its old content never appears.
    QVERIFY(!shown(view).contains(QStringLiteral("not yet written")));
}

void TestModerationViews::menu_offers_deletion_only_to_moderators() {
    TranscriptView view;
    view.resize(500, 400);
    view.show();
    // This line is added before "never stored", which also contains "stored", so point_of finds
    // this paragraph first.
    view.append_message(line(QStringLiteral("stored"), 11));
    view.append_message(line(QStringLiteral("never stored"), std::nullopt));
    view.append_message(protocol::Notice{QStringLiteral("a notice")});
    QTRY_VERIFY(shown(view).contains(QStringLiteral("a notice")));
    // Not moderating: even a stored line offers no deletion.
    QVERIFY(!delete_action(view, QStringLiteral("stored")));

    view.set_moderating(true);
    QVERIFY(!delete_action(view, QStringLiteral("never stored")));
    QVERIFY(!delete_action(view, QStringLiteral("a notice")));
    QAction* remove = delete_action(view, QStringLiteral("stored"));
    QVERIFY(remove);
    QSignalSpy asked(&view, &TranscriptView::delete_requested);
    // Triggered before the event loop runs, so the menu scheduled for deletion still owns a live
    // action.
    remove->trigger();
    QCOMPARE(asked.size(), 1);
    // The signal carries the stored line's id, 11.
    QCOMPARE(asked.first().first().toLongLong(), 11);
}

void TestModerationViews::password_dialog_checks_its_fields_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("status"); // empty: accepted
    QTest::newRow("empty") << ""
                           << ""
                           << "请输入新密码";
    QTest::newRow("different") << "abc-123"
                               << "abc-124"
                               << "两次输入的密码不一致";
    QTest::newRow("equal") << "abc-123"
                           << "abc-123"
                           << "";
    // Spaces are kept as typed, so the new password must equal the typed text exactly, spaces
    // included.
    QTest::newRow("spaces kept") << " a b "
                                 << " a b "
                                 << "";
}

void TestModerationViews::password_dialog_checks_its_fields() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, status);
    PasswordDialog dialog(QStringLiteral("该账号的密码已被管理员重置"));
    dialog.show();
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QTest::keyClicks(dialog.password, first);
    QTest::keyClicks(dialog.repeat, second);
    QTest::mouseClick(dialog.ok_button, Qt::LeftButton);
    QCOMPARE(dialog.status->text(), status);
    // The dialog is accepted exactly when no status text is shown.
    QCOMPARE(accepted.size(), status.isEmpty() ? 1 : 0);
    if (status.isEmpty())
        QCOMPARE(dialog.new_password(), first);
    // Both fields hide what is typed, whatever the outcome.
    QCOMPARE(dialog.password->echoMode(), QLineEdit::Password);
    QCOMPARE(dialog.repeat->echoMode(), QLineEdit::Password);
}

QTEST_MAIN(TestModerationViews)
#include "tst_moderation_views.moc"

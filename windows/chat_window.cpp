#include "windows/chat_window.h"

#include "app/theme.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "windows/fragments.h"
#include "windows/links.h"
#include "windows/settings_dialog.h"
#include "windows/update_check.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <malloc.h>

namespace nuvra::windows {

namespace {

constexpr int kUpdateCheckDelayMs = 1000;
constexpr qint64 kSliceMs = 8; // transcript work per turn of the event loop during a burst
constexpr int kEditLines = 16; // lines per edit of the document within a slice
// Dropping lines from the top costs a walk over every line kept (each moves up), whether
// one line goes or a thousand: during a burst it is done at most this often, in a turn
// of its own instead of a slice, never beside one.
constexpr qint64 kTrimIntervalMs = 250;
// The allocator keeps what dropped lines and a burst's parsed messages freed unless asked
// to give it back; asking costs a few milliseconds at most, so at most this often.
constexpr qint64 kReleaseIntervalMs = 1000;
constexpr int kReleaseAfterLines = 1000; // a burst's end gives back what it held past this
constexpr int kMinWidth = 800, kMinHeight = 600;
constexpr int kInitialWidth = 900, kInitialHeight = 650;
constexpr int kLeftPanelWidth = 260;
constexpr int kInputMaxHeight = 80;
// What a waiting entry holds besides its text, and what a character of text costs.
constexpr qsizetype kEntryBytes = 64;
constexpr qsizetype kBytesPerChar = 2;
const QString kConnectionLost = QStringLiteral("⚠️ 连接已断开");
const QString kReconnecting = QStringLiteral("🔄 正在重新连接…");
const QString kReconnected = QStringLiteral("✅ 已重新连接");
const QString kRefusedPrefix = QStringLiteral("❌ ");
const QString kReconnectStopped =
    QStringLiteral("⚠️ 已停止自动重连，发送消息可再试一次");

// "#rrggbb" at the given alpha, in the #aarrggbb form style sheets read.
QString with_alpha(const QString& colour, const char* alpha) {
    return QLatin1Char('#') + QLatin1String(alpha) + colour.mid(1);
}

QString member_text(const QJsonObject& msg, const char* key) {
    return text_form(msg.value(QLatin1String(key)));
}

// The estimate of what a waiting message holds.
qsizetype pending_bytes(const QJsonObject& msg) {
    qsizetype chars = 0;
    for (const char* key : {"sender", "content", "timestamp"}) {
        const QJsonValue value = msg.value(QLatin1String(key));
        if (value.isString())
            chars += value.toString().size();
        else if (value.isArray())
            chars += value.toArray().size() * 8;
        else if (value.isObject())
            chars += value.toObject().size() * 16;
    }
    return kEntryBytes + kBytesPerChar * chars;
}

// The paragraph format a fragment's HTML asks for: the notice's centring, the margins.
QTextBlockFormat paragraph_of(const QString& fragment) {
    QTextDocument scratch;
    scratch.setHtml(fragment);
    return scratch.begin().blockFormat();
}

} // namespace

QVariant TranscriptView::loadResource(int type, const QUrl&) {
    // Anything empty would make the document, or its image handler, read the file
    // itself: hand out a blank pixel for an image and empty bytes for the rest.
    if (type == QTextDocument::ImageResource) {
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QByteArray();
}

QMimeData* TranscriptView::createMimeDataFromSelection() const {
    const std::unique_ptr<QMimeData> shown(QTextEdit::createMimeDataFromSelection());
    auto* copy = new QMimeData;
    if (shown->hasText())
        copy->setText(shown->text().remove(QChar(kZeroWidthSpace)));
    if (shown->hasHtml())
        copy->setHtml(shown->html().remove(QChar(kZeroWidthSpace)));
    return copy;
}

ChatWindow::ChatWindow(connection::TcpClient& client, const QString& username_,
                       app::Locations locations, connection::Relogin relogin, QWidget* parent)
    : QWidget(parent)
    , username(username_)
    , _client(client)
    , _locations(std::move(locations))
    , _notifier(_locations.notification_bus) {
    setWindowTitle(QStringLiteral("Nuvra - ") + username);
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kInitialWidth, kInitialHeight);
    setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(app::DARK.bg));

    QTimer::singleShot(kUpdateCheckDelayMs, this, &ChatWindow::check_update);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_left_panel());
    layout->addLayout(_build_right_panel());

    // Subscribed before the request, so the answer to it reaches this window; the session
    // too, so a failing request already shows its notice.
    connect(&_client, &connection::TcpClient::message_received, this, &ChatWindow::on_message);
    _session = std::make_unique<connection::ChatSession>(_client, username, std::move(relogin));
    connect(_session.get(), &connection::ChatSession::state_changed, this,
            &ChatWindow::_on_session_state);
    _client.send(connection::protocol::get_users());

    msg_input->installEventFilter(this);

    _release_timer.setSingleShot(true);
    connect(&_release_timer, &QTimer::timeout, this, &ChatWindow::_release_memory);
    _trim_timer.setSingleShot(true);
    connect(&_trim_timer, &QTimer::timeout, this, [this] {
        _trim_due = true;
        _flush();
    });
}

ChatWindow::~ChatWindow() {
    // Lines still waiting go with the window; the client must not stay held back by them.
    _client.set_backlog(0);
}

QWidget* ChatWindow::_build_left_panel() {
    auto* panel = new QWidget(this);
    panel->setFixedWidth(kLeftPanelWidth);
    panel->setStyleSheet(QStringLiteral("background: %1;").arg(app::DARK.card));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 16, 12, 12);
    layout->setSpacing(8);

    auto* bar = new QHBoxLayout;
    auto* avatar = new QLabel(QStringLiteral("👤"), panel);
    avatar->setStyleSheet(QStringLiteral("font-size: 28px;"));
    bar->addWidget(avatar);
    auto* name = new QLabel(username, panel);
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: white;"));
    bar->addWidget(name);
    bar->addStretch();
    auto* settings = new QPushButton(QStringLiteral("⚙ 设置"), panel);
    settings->setAccessibleName(settings->text());
    settings->setCursor(Qt::PointingHandCursor);
    settings->setFixedSize(70, 28);
    settings->setStyleSheet(
        // Without its own padding the application's 24 px on each side would leave 20 px
        // of this 70 px button for the label, and clip it.
        QStringLiteral("QPushButton { background: transparent; border: 1px solid %1;"
                       " border-radius: 14px; font-size: 12px; color: %2; padding: 0px; }"
                       " QPushButton:hover { background: %3; }")
            .arg(with_alpha(app::DARK.accent, "44"), app::DARK.accent,
                 with_alpha(app::DARK.accent, "22")));
    connect(settings, &QPushButton::clicked, this, &ChatWindow::show_settings);
    bar->addWidget(settings);
    layout->addLayout(bar);

    layout->addSpacing(8);
    auto* heading = new QLabel(QStringLiteral("📋 在线用户"), panel);
    heading->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(app::DARK.text2));
    layout->addWidget(heading);

    user_list = new QListWidget(panel);
    user_list->setAccessibleName(heading->text());
    // Every row is one line, "🟢 " and a name: measuring one row serves for all, which
    // keeps a list of many thousands from being measured row by row.
    user_list->setUniformItemSizes(true);
    user_list->setStyleSheet(
        QStringLiteral("QListWidget { background: %1; border-radius: 8px; border: none; }"
                       " QListWidget::item { padding: 6px 10px; color: white; }")
            .arg(app::DARK.surface));
    layout->addWidget(user_list);
    return panel;
}

QLayout* ChatWindow::_build_right_panel() {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    chat_display = new TranscriptView(this);
    chat_display->setReadOnly(true);
    make_links_clickable(chat_display);
    // Nobody can undo in a read-only view; its history would only hold every line again.
    chat_display->document()->setUndoRedoEnabled(false);
    chat_display->setAccessibleName(QStringLiteral("聊天记录"));
    chat_display->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: none;"
                                               " border-radius: 10px; padding: 12px;"
                                               " font-size: 14px; }")
                                    .arg(app::DARK.card));
    layout->addWidget(chat_display);

    auto* row = new QHBoxLayout;
    msg_input = new QTextEdit(this);
    msg_input->setAcceptRichText(false);
    msg_input->setMaximumHeight(kInputMaxHeight);
    msg_input->setPlaceholderText(QStringLiteral("输入消息..."));
    msg_input->setAccessibleName(msg_input->placeholderText());
    msg_input->setStyleSheet(
        QStringLiteral("QTextEdit { background: %1; border: 1px solid #2a2a4a; border-radius: 8px;"
                       " padding: 8px 12px; font-size: 14px; color: white; }"
                       " QTextEdit:focus { border-color: %2; }")
            .arg(app::DARK.card, app::DARK.accent));
    row->addWidget(msg_input);

    auto* send = new QPushButton(QStringLiteral("发送"), this);
    send->setObjectName(QStringLiteral("primary"));
    send->setAccessibleName(send->text());
    send->setFixedSize(80, 44);
    connect(send, &QPushButton::clicked, this, &ChatWindow::send_message);
    row->addWidget(send);
    layout->addLayout(row);
    return layout;
}

bool ChatWindow::eventFilter(QObject* obj, QEvent* event) {
    if (obj == msg_input && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Exactly Control: the keypad's Enter carries KeypadModifier as well.
        if (key->key() == Qt::Key_Return && key->modifiers() == Qt::ControlModifier) {
            send_message();
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

void ChatWindow::send_message() {
    const QString text = msg_input->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    if (_session->state() != connection::ChatSession::State::Online) {
        // The text stays for when the connection is back; the user need not wait for it.
        _session->try_now();
        return;
    }
    if (!_client.send(connection::protocol::chat_line(text)))
        msg_input->clear();
}

void ChatWindow::on_message(const QJsonObject& msg) {
    _notifier.notify(msg, username, this);
    const QString type = msg.value(QLatin1String("type")).toString();
    if (type == QLatin1String("message") || type == QLatin1String("private") ||
        type == QLatin1String("notification")) {
        // Formatted when its slice is written: a burst costs little per message here.
        _enqueue(msg, pending_bytes(msg));
        _flush();
    } else if (type == QLatin1String("user_list")) {
        QStringList items;
        const QJsonArray users = msg.value(QLatin1String("users")).toArray();
        items.reserve(users.size());
        for (const QJsonValue& user : users)
            items << QStringLiteral("🟢 ") + text_form(user);
        // One insertion, one repaint, instead of one of each per user.
        user_list->setUpdatesEnabled(false);
        user_list->clear();
        user_list->addItems(items);
        user_list->setUpdatesEnabled(true);
    }
}

void ChatWindow::set_line_bound(int lines) {
    _line_bound = lines;
    _schedule_trim();
}

void ChatWindow::_enqueue(std::variant<QJsonObject, QString> item, qsizetype bytes) {
    _pending.push_back({std::move(item), bytes});
    _pending_bytes += bytes;
    _client.set_backlog(_pending_bytes);
}

void ChatWindow::_append(const QString& fragment) {
    _enqueue(fragment, kEntryBytes + kBytesPerChar * fragment.size());
    // A notice of this window's own goes in at once, unless lines are waiting before it.
    if (_pending.size() == 1)
        _write_pending();
    else
        _flush();
}

QString ChatWindow::_format(const QJsonObject& msg) {
    const QString type = msg.value(QLatin1String("type")).toString();
    if (type == QLatin1String("notification"))
        return notice(member_text(msg, "content"));
    const auto line = type == QLatin1String("private") ? private_line : public_line;
    return line(member_text(msg, "sender"), member_text(msg, "timestamp"),
                member_text(msg, "content"));
}

// Waiting lines are written in the next turn of the event loop, after the messages
// already queued by then have joined them. A turn either writes a slice or drops the lines
// past the bound, so the two never add up to one longer wait for painting and keys.
void ChatWindow::_flush() {
    if (_flush_scheduled || (_pending.empty() && !_trim_due))
        return;
    _flush_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        _flush_scheduled = false;
        if (_trim_due)
            _trim();
        else
            _write_pending();
        _flush();
    });
}

// Writes waiting lines for about kSliceMs, a few lines to an edit of the document: each
// line a new paragraph with its fragment's HTML, the view following the end as
// QTextEdit::append has it follow. Lines past the bound leave later, in a turn of their own.
void ChatWindow::_write_pending() {
    QScrollBar* bar = chat_display->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextDocument* doc = chat_display->document();
    const QTextCursor view = chat_display->textCursor();
    const QTextCharFormat view_format = view.charFormat();

    // HTML inserted into a paragraph keeps that paragraph's format, so a new paragraph
    // that copied its format from elsewhere (as QTextEdit::append copies the first one)
    // would give every line the first line's centring or lack of it. Each paragraph
    // starts with the format its own fragment asks for instead.
    static const QTextBlockFormat notice_paragraph = paragraph_of(notice(QString()));
    static const QTextBlockFormat line_paragraph =
        paragraph_of(public_line(QString(), QString(), QString()));

    QElapsedTimer slice;
    slice.start();
    QTextCursor end(doc);
    while (!_pending.empty() && slice.elapsed() < kSliceMs) {
        // The lines are laid out as their edit ends: the clock sees that cost too.
        end.beginEditBlock();
        for (int n = 0; n < kEditLines && !_pending.empty(); ++n) {
            const auto& item = _pending.front().item;
            const bool is_notice = std::holds_alternative<QString>(item) ||
                                   std::get<QJsonObject>(item).value(QLatin1String("type")) ==
                                       QLatin1String("notification");
            const QString fragment = std::holds_alternative<QString>(item)
                                         ? std::get<QString>(item)
                                         : _format(std::get<QJsonObject>(item));
            _pending_bytes -= _pending.front().bytes;
            _pending.pop_front();
            const QTextBlockFormat& paragraph = is_notice ? notice_paragraph : line_paragraph;
            end.movePosition(QTextCursor::End);
            if (doc->isEmpty()) {
                end.setBlockFormat(paragraph);
                end.setCharFormat(view_format);
            } else {
                end.insertBlock(paragraph, view_format);
            }
            end.insertHtml(fragment);
            ++_lines_since_release;
        }
        end.endEditBlock();
    }
    _client.set_backlog(_pending_bytes);
    if (_pending.empty() && _lines_since_release >= kReleaseAfterLines)
        _release_memory();
    if (!chat_display->textCursor().hasSelection())
        chat_display->setCurrentCharFormat(view_format);
    if (at_bottom)
        bar->setValue(bar->maximum());
    _schedule_trim();
}

// The lines past the bound leave in a turn of their own, at the earliest kTrimIntervalMs
// after the last time they did.
void ChatWindow::_schedule_trim() {
    if (_trim_due || _trim_timer.isActive() ||
        chat_display->document()->blockCount() <= _line_bound)
        return;
    const qint64 since = _last_trim.isValid() ? _last_trim.elapsed() : kTrimIntervalMs;
    if (since >= kTrimIntervalMs) {
        _trim_due = true;
        _flush();
    } else {
        _trim_timer.start(int(kTrimIntervalMs - since));
    }
}

// Drops the oldest whole paragraphs down to the bound, through the document's own block
// limit (which keeps the format of the paragraph that becomes the first). The view at the
// end stays there; a view scrolled up moves with the lines it shows instead of jumping by
// the height of those gone, and shows the oldest kept once all it showed is gone.
void ChatWindow::_trim() {
    _trim_due = false;
    QTextDocument* doc = chat_display->document();
    const int overflow = doc->blockCount() - _line_bound;
    if (overflow <= 0)
        return;
    _last_trim.start();
    QScrollBar* bar = chat_display->verticalScrollBar();
    const int old_value = bar->value();
    const bool at_bottom = old_value >= bar->maximum();
    QAbstractTextDocumentLayout* layout = doc->documentLayout();
    const qreal first_kept_top = layout->blockBoundingRect(doc->findBlockByNumber(overflow)).top();
    doc->setMaximumBlockCount(_line_bound);
    doc->setMaximumBlockCount(0);
    if (at_bottom) {
        bar->setValue(bar->maximum());
    } else {
        const qreal moved = first_kept_top - layout->blockBoundingRect(doc->begin()).top();
        bar->setValue(old_value - qRound(moved));
    }
    _release_memory();
}

// Hands the pages freed by dropped lines and written messages back to the system.
void ChatWindow::_release_memory() {
    if (_last_release.isValid() && _last_release.elapsed() < kReleaseIntervalMs) {
        if (!_release_timer.isActive())
            _release_timer.start(int(kReleaseIntervalMs - _last_release.elapsed()));
        return;
    }
    _release_timer.stop();
    _last_release.start();
    _lines_since_release = 0;
    malloc_trim(0);
}

// The notices of the connection's ends and returns, from the session's changes.
void ChatWindow::_on_session_state(connection::ChatSession::State state, const QString& reason) {
    using State = connection::ChatSession::State;
    if (_session->previous_state() == State::Online)
        _append(notice(kConnectionLost));
    if (state == State::Connecting && _session->tries() == 1)
        _append(notice(kReconnecting));
    else if (state == State::Online && _session->previous_state() == State::LoggingIn)
        _append(notice(kReconnected));
    else if (state == State::Refused) {
        _append(notice(kRefusedPrefix + reason));
        _append(notice(kReconnectStopped));
    }
}

void ChatWindow::show_settings() {
    _settings_dialog = std::make_unique<SettingsDialog>(_client, _locations.config_file, this);
    _settings_dialog->exec();
}

void ChatWindow::check_update() {
    nuvra::windows::check_update(this, _locations.version_url);
}

void ChatWindow::showEvent(QShowEvent* event) {
    // Shown, the window is there to come back to after an end.
    _session->start();
    QWidget::showEvent(event);
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    _session->stop();
    _client.close();
    event->accept();
}

} // namespace nuvra::windows

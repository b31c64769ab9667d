#include "chat_window.h"

#include "settings_dialog.h"
#include "tcp_client.h"
#include "theme.h"
#include "update_check.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace nuvra {

namespace {

constexpr int kUpdateCheckDelayMs = 1000;
constexpr int kMinWidth = 800, kMinHeight = 600;
constexpr int kInitialWidth = 900, kInitialHeight = 650;
constexpr int kLeftPanelWidth = 260;
constexpr int kInputMaxHeight = 80;
const QString kConnectionLost = QStringLiteral("⚠️ 连接已断开");

// "#rrggbb" at the given alpha, in the #aarrggbb form style sheets read.
QString with_alpha(const QString& colour, const char* alpha) {
    return QLatin1Char('#') + QLatin1String(alpha) + colour.mid(1);
}

QString member_text(const QJsonObject& msg, const char* key) {
    return text_form(msg.value(QLatin1String(key)));
}

} // namespace

QString text_form(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isUndefined())
        return QString();
    // QJsonDocument writes only arrays and objects; a one-element array carries any value.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString escape_html(const QString& text) {
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1String("\r\n"), QLatin1String("<br>"));
    escaped.replace(QLatin1Char('\r'), QLatin1String("<br>"));
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return escaped;
}

QString public_line(const QString& sender, const QString& timestamp, const QString& content) {
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:%1\">%3</b> "
                          "<span style=\"color:%2;font-size:12px\">%4</span><br>"
                          "<span style=\"color:white\">%5</span></div>")
        .arg(DARK.accent, DARK.text2, escape_html(sender), escape_html(timestamp),
             escape_html(content));
}

QString private_line(const QString& sender, const QString& timestamp, const QString& content) {
    return QStringLiteral("<div style=\"margin:4px 0\"><b style=\"color:#f59e0b\">🔒 %2</b> "
                          "<span style=\"color:%1;font-size:12px\">%3</span><br>"
                          "<span style=\"color:white\">%4</span></div>")
        .arg(DARK.text2, escape_html(sender), escape_html(timestamp), escape_html(content));
}

QString notice(const QString& content) {
    return QStringLiteral("<div style=\"text-align:center;color:%1;font-size:12px;"
                          "margin:4px 0\">— %2 —</div>")
        .arg(DARK.text2, escape_html(content));
}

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

ChatWindow::ChatWindow(TcpClient& client, const QString& username_, Locations locations,
                       QWidget* parent)
    : QWidget(parent)
    , username(username_)
    , client_(client)
    , locations_(std::move(locations)) {
    setWindowTitle(QStringLiteral("Nuvra - ") + username);
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kInitialWidth, kInitialHeight);
    setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(DARK.bg));

    QTimer::singleShot(kUpdateCheckDelayMs, this, &ChatWindow::check_update);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_left_panel());
    layout->addLayout(_build_right_panel());

    // Subscribed before the request, so the answer to it reaches this window; the
    // disconnected handler too, so a failing request already shows its notice.
    connect(&client_, &TcpClient::message_received, this, &ChatWindow::on_message);
    connect(&client_, &TcpClient::disconnected, this, &ChatWindow::_on_disconnected);
    connect(&client_, &TcpClient::connected, this, [this] { _disconnect_shown = false; });
    client_.send({{"type", "command"}, {"command", "get_users"}});

    msg_input->installEventFilter(this);
}

ChatWindow::~ChatWindow() = default;

QWidget* ChatWindow::_build_left_panel() {
    auto* panel = new QWidget(this);
    panel->setFixedWidth(kLeftPanelWidth);
    panel->setStyleSheet(QStringLiteral("background: %1;").arg(DARK.card));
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
            .arg(with_alpha(DARK.accent, "44"), DARK.accent, with_alpha(DARK.accent, "22")));
    connect(settings, &QPushButton::clicked, this, &ChatWindow::show_settings);
    bar->addWidget(settings);
    layout->addLayout(bar);

    layout->addSpacing(8);
    auto* heading = new QLabel(QStringLiteral("📋 在线用户"), panel);
    heading->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(DARK.text2));
    layout->addWidget(heading);

    user_list = new QListWidget(panel);
    user_list->setAccessibleName(heading->text());
    user_list->setStyleSheet(
        QStringLiteral("QListWidget { background: %1; border-radius: 8px; border: none; }"
                       " QListWidget::item { padding: 6px 10px; color: white; }")
            .arg(DARK.surface));
    layout->addWidget(user_list);
    return panel;
}

QLayout* ChatWindow::_build_right_panel() {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);

    chat_display = new TranscriptView(this);
    chat_display->setReadOnly(true);
    chat_display->setAccessibleName(QStringLiteral("聊天记录"));
    chat_display->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: none;"
                                               " border-radius: 10px; padding: 12px;"
                                               " font-size: 14px; }")
                                    .arg(DARK.card));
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
            .arg(DARK.card, DARK.accent));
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
    // A failed write is reported through disconnected before send returns.
    _send_failed = false;
    client_.send({{"type", "message"}, {"content", text}});
    if (!_send_failed)
        msg_input->clear();
}

void ChatWindow::on_message(const QJsonObject& msg) {
    const QString type = msg.value(QLatin1String("type")).toString();
    if (type == QLatin1String("message")) {
        _append(public_line(member_text(msg, "sender"), member_text(msg, "timestamp"),
                            member_text(msg, "content")));
    } else if (type == QLatin1String("private")) {
        _append(private_line(member_text(msg, "sender"), member_text(msg, "timestamp"),
                             member_text(msg, "content")));
    } else if (type == QLatin1String("notification")) {
        _append(notice(member_text(msg, "content")));
    } else if (type == QLatin1String("user_list")) {
        user_list->clear();
        const QJsonArray users = msg.value(QLatin1String("users")).toArray();
        for (const QJsonValue& user : users)
            user_list->addItem(QStringLiteral("🟢 ") + text_form(user));
    }
}

void ChatWindow::_append(const QString& fragment) {
    chat_display->append(fragment);
}

void ChatWindow::_on_disconnected() {
    _send_failed = true;
    if (_disconnect_shown)
        return;
    _disconnect_shown = true;
    _append(notice(kConnectionLost));
}

void ChatWindow::show_settings() {
    _settings_dialog = std::make_unique<SettingsDialog>(client_, locations_.config_file, this);
    _settings_dialog->exec();
}

void ChatWindow::check_update() {
    nuvra::check_update(this, locations_.version_url);
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    client_.close();
    event->accept();
}

} // namespace nuvra

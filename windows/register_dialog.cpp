#include "windows/register_dialog.h"

#include "app/theme.h"
#include "connection/exchange.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "connection/wire.h"
#include "windows/widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

namespace nuvra::windows {

namespace {
constexpr std::chrono::milliseconds kExchangeTimeout = std::chrono::seconds(5);

// Less than the theme's padding (see field_padding): the title, three fields, a status of
// up to two lines and the buttons share a fixed 320 pixels.
constexpr int kPadding = 8;
constexpr int kWidth = 360, kHeight = 320;

} // namespace

RegisterDialog::RegisterDialog(connection::TcpClient& client, QWidget* parent)
    : QDialog(parent)
    , _client(client) {
    setWindowTitle(QStringLiteral("注册新账号"));
    setFixedSize(kWidth, kHeight);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(14);

    layout->addWidget(centred_label(QStringLiteral("📝 注册新账号"), kTitle, this));

    const auto field = [this, layout](const QString& placeholder, QLineEdit::EchoMode echo) {
        QLineEdit* edit = line_edit(placeholder, this, echo);
        edit->setStyleSheet(field_padding(kPadding));
        layout->addWidget(edit);
        return edit;
    };
    username = field(QStringLiteral("用户名（字母、数字、下划线）"), QLineEdit::Normal);
    password = field(QStringLiteral("密码（至少4位）"), QLineEdit::Password);
    confirm = field(QStringLiteral("确认密码"), QLineEdit::Password);

    // The server's refusal text lands here.
    status = status_label(this);
    // A refusal from the server can be wider than the dialog: wrap it rather than cut it.
    status->setWordWrap(true);
    layout->addWidget(status);

    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    auto* cancel = push_button(QStringLiteral("取消"), kSecondary, this);
    cancel->setStyleSheet(button_padding(kPadding));
    auto* submit = push_button(QStringLiteral("注册"), kPrimary, this);
    keep_gradient(submit, button_padding(kPadding));
    // Return in a field registers; left to itself the dialog would pick "取消".
    submit->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(submit, &QPushButton::clicked, this, &RegisterDialog::do_register);
}

bool RegisterDialog::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest)
        _fit();
    return handled;
}

// Fixed in size, the dialog would squeeze its fields to make room for a status of
// several lines; it grows downwards instead, and never below its own size.
void RegisterDialog::_fit() {
    QLayout* own = layout();
    const int needed =
        own->hasHeightForWidth() ? own->totalHeightForWidth(kWidth) : own->totalSizeHint().height();
    const int height = std::max(kHeight, needed);
    if (height != this->height())
        setFixedSize(kWidth, height);
}

void RegisterDialog::do_register() {
    const QString name = username->text().trimmed();
    const QString pass = password->text();

    if (pass != confirm->text()) {
        status->setText(QStringLiteral("两次密码不一致"));
        return;
    }
    if (name.isEmpty() || pass.isEmpty()) {
        status->setText(QStringLiteral("请填写完整信息"));
        return;
    }

    // The exchange blocks the UI thread; paint first so the status says what is going on.
    status->setText(QStringLiteral("正在注册..."));
    status->repaint();

    const QByteArray request = connection::write(connection::protocol::register_request(name, pass),
                                                 connection::Form::Ascii);
    const auto result =
        connection::exchange_once(_client.host, _client.port, request, kExchangeTimeout,
                                  _client.tls ? &*_client.tls : nullptr);

    if (const auto* error = std::get_if<QString>(&result)) {
        status->setText(QStringLiteral("❌ 连接失败: ") + *error);
        return;
    }
    const auto reply = connection::protocol::parse_register_reply(std::get<QJsonObject>(result));
    if (reply.ok) {
        status->clear();
        QMessageBox::information(this, QStringLiteral("成功"), QStringLiteral("注册成功！请登录"));
        accept();
        return;
    }
    status->setText(QStringLiteral("❌ ") + reply.message.value_or(QStringLiteral("注册失败")));
}

} // namespace nuvra::windows

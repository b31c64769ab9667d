#include "windows/register_dialog.h"

#include "connection/exchange.h"
#include "connection/tcp_client.h"
#include "app/theme.h"
#include "connection/wire.h"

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

// Title, three fields, a status of up to two lines and the buttons overfill the fixed
// 320 pixels at the theme's 10-pixel padding, and the squeezed fields would cut their own
// text; a little less padding keeps every line whole.
const QString kFieldPadding = QStringLiteral("padding: 8px 14px;");
const QString kButtonPadding = QStringLiteral("padding: 8px 24px;");

QString refusal_text(const QJsonObject& reply) {
    const QJsonValue message = reply.value(QStringLiteral("message"));
    if (message.isUndefined())
        return QStringLiteral("注册失败");
    if (message.isString())
        return message.toString();
    return QString::fromUtf8(connection::write_value(message));
}
} // namespace

RegisterDialog::RegisterDialog(connection::TcpClient& client, QWidget* parent)
    : QDialog(parent)
    , client_(client) {
    setWindowTitle(QStringLiteral("注册新账号"));
    setFixedSize(360, 320);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setSpacing(14);

    auto* title = new QLabel(QStringLiteral("📝 注册新账号"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    username = new QLineEdit(this);
    username->setStyleSheet(kFieldPadding);
    username->setPlaceholderText(QStringLiteral("用户名（字母、数字、下划线）"));
    layout->addWidget(username);

    password = new QLineEdit(this);
    password->setStyleSheet(kFieldPadding);
    password->setPlaceholderText(QStringLiteral("密码（至少4位）"));
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password);

    confirm = new QLineEdit(this);
    confirm->setStyleSheet(kFieldPadding);
    confirm->setPlaceholderText(QStringLiteral("确认密码"));
    confirm->setEchoMode(QLineEdit::Password);
    layout->addWidget(confirm);

    status = new QLabel(this);
    status->setObjectName(QStringLiteral("hint"));
    status->setAlignment(Qt::AlignCenter);
    // The server's refusal text is shown as it came, never as markup.
    status->setTextFormat(Qt::PlainText);
    // A refusal from the server can be wider than the dialog: wrap it rather than cut it.
    status->setWordWrap(true);
    layout->addWidget(status);

    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("secondary"));
    cancel->setStyleSheet(kButtonPadding);
    auto* submit = new QPushButton(QStringLiteral("注册"), this);
    submit->setObjectName(QStringLiteral("primary"));
    // The parent window's sheet paints every widget under it in the window colour,
    // hiding the theme's gradient: the button's own sheet brings it back.
    submit->setStyleSheet(app::primary_gradient() + u' ' + kButtonPadding);
    // Return in a field registers; left to itself the dialog would pick "取消".
    submit->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(submit, &QPushButton::clicked, this, &RegisterDialog::do_register);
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

    const QByteArray request = connection::write({{QStringLiteral("type"), QStringLiteral("register")},
                                            {QStringLiteral("username"), name},
                                            {QStringLiteral("password"), pass}},
                                           connection::Form::Ascii);
    const auto result = connection::exchange_once(client_.host, client_.port, request, kExchangeTimeout,
                                           client_.tls ? &*client_.tls : nullptr);

    if (const auto* error = std::get_if<QString>(&result)) {
        status->setText(QStringLiteral("❌ 连接失败: ") + *error);
        return;
    }
    const QJsonObject& reply = std::get<QJsonObject>(result);
    if (reply.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("ok"))) {
        status->clear();
        QMessageBox::information(this, QStringLiteral("成功"), QStringLiteral("注册成功！请登录"));
        accept();
        return;
    }
    status->setText(QStringLiteral("❌ ") + refusal_text(reply));
}

} // namespace nuvra::windows

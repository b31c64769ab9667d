#include "windows/settings_dialog.h"

#include "app/config.h"
#include "connection/tcp_client.h"
#include "app/theme.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace nuvra::windows {

namespace {

// Two labelled fields and a row of buttons at the theme's 10-pixel padding need more than
// the server dialog's fixed 200 pixels, and squeezed they cut their own text: less padding
// and thin top and bottom margins make them fit.
constexpr int kServerMarginX = 16, kServerMarginY = 7;
const QString kFieldPadding = QStringLiteral("padding: 6px 14px;");
const QString kButtonPadding = QStringLiteral("padding: 6px 24px;");

QString server_text(const QString& host, const QString& port) {
    return QStringLiteral("当前服务器: %1:%2").arg(host, port);
}

QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1StringView(object_name));
    return button;
}

} // namespace

std::optional<TypedPort> parse_port(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    const bool negative = i < t.size() && t[i] == u'-';
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    if (i == t.size())
        return std::nullopt;
    for (qsizetype k = i; k < t.size(); ++k) {
        if (t[k] < u'0' || t[k] > u'9')
            return std::nullopt;
    }
    while (i + 1 < t.size() && t[i] == u'0')
        ++i;
    QString number = t.sliced(i);
    if (negative && number != u"0")
        number.prepend(u'-');
    bool in_range = false; // of a double: past it no JSON reader would take the number back
    const double value = number.toDouble(&in_range);
    const int port = app::port_from_whole(value);
    if (!in_range)
        number = QString::number(port);
    return TypedPort{port, number};
}

SettingsDialog::SettingsDialog(connection::TcpClient& client, QString config_file, QWidget* parent)
    : QDialog(parent)
    , client_(client)
    , config_file_(std::move(config_file)) {
    setWindowTitle(QStringLiteral("设置"));
    setFixedSize(420, 320);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }"
                                 "QLabel { color: white; font-size: 13px; }")
                      .arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    auto* title = new QLabel(QStringLiteral("⚙️ 设置"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto* network = new QGroupBox(QStringLiteral("📡 网络"), this);
    network->setStyleSheet(
        QStringLiteral("QGroupBox { color: white; font-size: 14px; font-weight: 600;"
                       "border: 1px solid #2a2a4a; border-radius: 10px; margin-top: 16px;"
                       " padding: 16px 12px 12px; }"
                       "QGroupBox::title { subcontrol-origin: margin; left: 12px;"
                       " padding: 0 6px; }"));
    auto* network_layout = new QVBoxLayout(network);
    auto* server_button = make_button(QStringLiteral("服务器连接"), "secondary", network);
    network_layout->addWidget(server_button);
    server_label = new QLabel(server_text(client_.host, QString::number(client_.port)), network);
    server_label->setObjectName(QStringLiteral("hint"));
    // The host may come from a file or the tunnel agent: show it, never render it.
    server_label->setTextFormat(Qt::PlainText);
    network_layout->addWidget(server_label);
    layout->addWidget(network);

    layout->addStretch();

    auto* close_button = make_button(QStringLiteral("关闭"), "primary", this);
    // The parent window's sheet paints every widget under it in the window colour,
    // hiding the theme's gradient: the button's own sheet brings it back.
    close_button->setStyleSheet(app::primary_gradient());
    layout->addWidget(close_button);

    connect(server_button, &QPushButton::clicked, this, &SettingsDialog::_show_server_setting);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
}

void SettingsDialog::_show_server_setting() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("服务器连接"));
    dialog.setFixedSize(380, 200);
    dialog.setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(12);
    layout->setContentsMargins(kServerMarginX, kServerMarginY, kServerMarginX, kServerMarginY);

    const QString label_style = QStringLiteral("color: white; font-size: 13px;");
    auto* host_label = new QLabel(QStringLiteral("服务器地址:"), &dialog);
    host_label->setStyleSheet(label_style);
    layout->addWidget(host_label);
    auto* host_edit = new QLineEdit(client_.host, &dialog);
    host_edit->setStyleSheet(kFieldPadding);
    layout->addWidget(host_edit);

    auto* port_label = new QLabel(QStringLiteral("端口:"), &dialog);
    port_label->setStyleSheet(label_style);
    layout->addWidget(port_label);
    auto* port_edit = new QLineEdit(QString::number(client_.port), &dialog);
    port_edit->setStyleSheet(kFieldPadding);
    layout->addWidget(port_edit);

    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    auto* cancel = make_button(QStringLiteral("取消"), "secondary", &dialog);
    auto* save = make_button(QStringLiteral("保存"), "primary", &dialog);
    cancel->setStyleSheet(kButtonPadding);
    save->setStyleSheet(app::primary_gradient() + u' ' + kButtonPadding);
    // Return in a field saves; left to itself the dialog would pick "取消".
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(save, &QPushButton::clicked, &dialog, [this, &dialog, host_edit, port_edit] {
        _save_server(&dialog, host_edit->text(), port_edit->text());
    });

    dialog.exec();
}

void SettingsDialog::_save_server(QDialog* dialog, const QString& host, const QString& port) {
    const std::optional<TypedPort> typed = parse_port(port);
    if (!typed) {
        QMessageBox::warning(dialog, QStringLiteral("错误"), QStringLiteral("端口必须是数字"));
        return;
    }
    client_.host = host;
    client_.port = typed->port;
    server_label->setText(server_text(host, typed->number));

    // The new address holds for this run even when it cannot be kept for the next.
    if (const auto error = app::save_config(config_file_, host, typed->number))
        QMessageBox::warning(dialog, QStringLiteral("错误"),
                             QStringLiteral("无法保存配置: ") + *error);
    dialog->accept();
}

} // namespace nuvra::windows

/*
 * Builds a fixed-size settings dialog that shows the client's current server and opens a smaller
 * modal dialog to change it. The server dialog fills two fields from the client's host and port.
 * Saving parses the port, writes host and port straight into the client, updates server_label,
 * then tries to store them in the config file. A port that does not parse leaves the server dialog
 * open with a warning. A failed config write only warns, and the dialog still closes with the new
 * address in use.
 */
#include "windows/settings_dialog.h"

#include "app/config.h"
#include "app/theme.h"
#include "connection/tcp_client.h"
#include "windows/widgets.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace nuvra::windows {

namespace {

// Less than the theme's padding (see field_padding), and thin top and bottom margins: two
// labelled fields and a row of buttons share the server dialog's fixed 200 pixels.
constexpr int kServerMarginX = 16, kServerMarginY = 7;
constexpr int kServerPadding = 6;

// Shared by the constructor and by a save, so the label reads the same way both times; a save
// passes the parsed port's text, not the raw field.
QString server_text(const QString& host, const QString& port) {
    return QStringLiteral("当前服务器: %1:%2").arg(host, port);
}

} // namespace

SettingsDialog::SettingsDialog(connection::TcpClient& client, QString config_file, QWidget* parent)
    : QDialog(parent)
    , _client(client)
    , _config_file(std::move(config_file)) {
    setWindowTitle(QStringLiteral("设置"));
    setFixedSize(420, 320);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }"
                                 "QLabel { color: white; font-size: 13px; }")
                      .arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    layout->addWidget(label(QStringLiteral("⚙️ 设置"), kTitle, this));

    auto* network = new QGroupBox(QStringLiteral("📡 网络"), this);
    network->setStyleSheet(
        QStringLiteral("QGroupBox { color: white; font-size: 14px; font-weight: 600;"
                       "border: 1px solid #2a2a4a; border-radius: 10px; margin-top: 16px;"
                       " padding: 16px 12px 12px; }"
                       "QGroupBox::title { subcontrol-origin: margin; left: 12px;"
                       " padding: 0 6px; }"));
    auto* network_layout = new QVBoxLayout(network);
    auto* server_button = push_button(QStringLiteral("服务器连接"), kSecondary, network);
    network_layout->addWidget(server_button);
    // The label is created here and rewritten by _save_server, which can only run after the
    // constructor, so it is never null when a save reaches it.
    server_label = label(server_text(_client.host, QString::number(_client.port)), kHint, network);
    // The host may come from a file or the tunnel agent: show it, never render it.
    server_label->setTextFormat(Qt::PlainText);
    network_layout->addWidget(server_label);
    layout->addWidget(network);

    layout->addStretch();

    auto* close_button = push_button(QStringLiteral("关闭"), kPrimary, this);
    keep_gradient(close_button);
    layout->addWidget(close_button);

    connect(server_button, &QPushButton::clicked, this, &SettingsDialog::_show_server_setting);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
}

void SettingsDialog::_show_server_setting() {
    // The dialog lives on the stack and exec() blocks, so its child widgets, and the pointers the
    // save lambda captures, are valid only until this function returns.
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
    auto* host_edit = new QLineEdit(_client.host, &dialog);
    host_edit->setStyleSheet(field_padding(kServerPadding));
    layout->addWidget(host_edit);

    auto* port_label = new QLabel(QStringLiteral("端口:"), &dialog);
    port_label->setStyleSheet(label_style);
    layout->addWidget(port_label);
    auto* port_edit = new QLineEdit(QString::number(_client.port), &dialog);
    port_edit->setStyleSheet(field_padding(kServerPadding));
    layout->addWidget(port_edit);

    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    auto* cancel = push_button(QStringLiteral("取消"), kSecondary, &dialog);
    auto* save = push_button(QStringLiteral("保存"), kPrimary, &dialog);
    cancel->setStyleSheet(button_padding(kServerPadding));
    keep_gradient(save, button_padding(kServerPadding));
    // Return in a field saves; left to itself the dialog would pick "取消".
    save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // The save button does not close the dialog by itself: _save_server decides whether to accept
    // or stay open for a correction.
    connect(save, &QPushButton::clicked, &dialog, [this, &dialog, host_edit, port_edit] {
        _save_server(&dialog, host_edit->text(), port_edit->text());
    });

    // The result of exec() is ignored: a save has already changed the client, and cancel or
    // closing the window changes nothing.
    dialog.exec();
}

void SettingsDialog::_save_server(QDialog* dialog, const QString& host, const QString& port) {
    // A port that does not parse returns before anything is touched, so the client, the label and
    // the file keep their old values and the fields keep what was typed.
    const std::optional<app::TypedPort> typed = app::parse_port(port);
    if (!typed) {
        QMessageBox::warning(dialog, QStringLiteral("错误"), QStringLiteral("端口必须是数字"));
        return;
    }
    // The client and the label change before the file write, so a write that fails below cannot
    // undo them.
    _client.host = host;
    _client.port = typed->port;
    server_label->setText(server_text(host, typed->number));

    // The new address holds for this run even when it cannot be kept for the next.
    if (const auto error = app::save_config(_config_file, host, typed->number))
        QMessageBox::warning(dialog, QStringLiteral("错误"),
                             QStringLiteral("无法保存配置: ") + *error);
    // Accepting ends the exec() loop in _show_server_setting, on success and after a failed write
    // alike.
    dialog->accept();
}

} // namespace nuvra::windows

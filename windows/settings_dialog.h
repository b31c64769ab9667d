#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QLabel;

namespace nuvra {

class TcpClient;

// Shows client's server address and changes it through a smaller server dialog; a saved
// address is written to config_file.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(TcpClient& client, QString config_file, QWidget* parent = nullptr);

    QLabel* server_label = nullptr;

private:
    void _show_server_setting();
    void _save_server(QDialog* dialog, const QString& host, const QString& port);

    TcpClient& client_;
    QString config_file_;
};

// A port as typed: a whole decimal number, optional sign, white space around it
// ignored. Nothing when the text is anything else or does not fit an int.
std::optional<int> parse_port(const QString& text);

} // namespace nuvra

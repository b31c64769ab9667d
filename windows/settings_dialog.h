#pragma once

#include "app/config.h"

#include <QDialog>
#include <QString>

class QLabel;

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

// Shows client's server address and changes it through a smaller server dialog; a saved
// address is written to config_file.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(connection::TcpClient& client, QString config_file, QWidget* parent = nullptr);

    QLabel* server_label = nullptr;

private:
    void _show_server_setting();
    void _save_server(QDialog* dialog, const QString& host, const QString& port);

    connection::TcpClient& _client;
    QString _config_file;
};

} // namespace nuvra::windows

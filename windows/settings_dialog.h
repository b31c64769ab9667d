#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace nuvra {

class TcpClient;

// Shows client's server address and changes it through a smaller server dialog; a saved
// address is written to config_file.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(TcpClient& client, QString config_file, QWidget* parent = nullptr);

private:
    TcpClient& client_;
    QString config_file_;
};

} // namespace nuvra

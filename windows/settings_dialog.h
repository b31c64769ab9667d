#pragma once

#include <QDialog>
#include <QString>
#include <optional>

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

    connection::TcpClient& client_;
    QString config_file_;
};

// A port as typed: a whole decimal number, optional sign, white space around it ignored.
struct TypedPort {
    int port;       // as client holds it: beyond int's range the nearest int
    QString number; // what is shown and stored: the number, without '+' or leading zeros
};

// Nothing when the text is not a whole decimal number. A number of any size is one.
std::optional<TypedPort> parse_port(const QString& text);

} // namespace nuvra::windows

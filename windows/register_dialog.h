#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::windows {

// Creates an account with a one-shot exchange at client's current address; the
// process-wide connection is never touched.
class RegisterDialog : public QDialog {
    Q_OBJECT

public:
    RegisterDialog(connection::TcpClient& client, QWidget* parent = nullptr);

    void do_register();

    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QLineEdit* confirm = nullptr;
    QLabel* status = nullptr;

protected:
    bool event(QEvent* event) override;

private:
    void _fit();

    connection::TcpClient& _client;
};

} // namespace nuvra::windows

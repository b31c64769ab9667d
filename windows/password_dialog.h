#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nuvra::windows {

// Asks for a new password after a login with a one-time one. Accepted only with two equal,
// non-empty entries; new_password() is then what to send.
class PasswordDialog : public QDialog {
    Q_OBJECT

public:
    // reason: the server's text, shown above the fields.
    explicit PasswordDialog(const QString& reason, QWidget* parent = nullptr);

    QString new_password() const;

    QLineEdit* password = nullptr;
    QLineEdit* repeat = nullptr;
    QLabel* status = nullptr;
    QPushButton* ok_button = nullptr;

private:
    void _check();
};

} // namespace nuvra::windows

/*
 * A dialog that asks for a new password twice, under a line giving the reason. OK and Return in
 * the second field both go through _check, which closes the dialog only when the first field is
 * non-empty and both fields match. new_password is meant to be read after the dialog was accepted.
 */
#include "windows/password_dialog.h"

#include "app/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nuvra::windows {

PasswordDialog::PasswordDialog(const QString& reason, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("修改密码"));
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(app::DARK.bg));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 24, 30, 24);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("设置新密码"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    auto* why = new QLabel(reason, this);
    why->setObjectName(QStringLiteral("hint"));
    // Plain text, so markup in the reason shows as written.
    why->setTextFormat(Qt::PlainText);
    why->setWordWrap(true);
    layout->addWidget(why);

    password = new QLineEdit(this);
    password->setPlaceholderText(QStringLiteral("新密码"));
    password->setEchoMode(QLineEdit::Password);
    layout->addWidget(password);
    repeat = new QLineEdit(this);
    repeat->setPlaceholderText(QStringLiteral("再次输入新密码"));
    repeat->setEchoMode(QLineEdit::Password);
    layout->addWidget(repeat);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("hint"));
    status->setWordWrap(true);
    layout->addWidget(status);

    auto* row = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("secondary"));
    ok_button = new QPushButton(QStringLiteral("确定"), this);
    ok_button->setObjectName(QStringLiteral("primary"));
    ok_button->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(ok_button);
    layout->addLayout(row);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok_button, &QPushButton::clicked, this, &PasswordDialog::_check);
    // Return in the second field checks as OK does.
    connect(repeat, &QLineEdit::returnPressed, this, &PasswordDialog::_check);
}

QString PasswordDialog::new_password() const {
    // After acceptance this is also the second field's text, since _check required the two to be
    // equal.
    return password->text();
}

// Each failed attempt replaces the status line and keeps the dialog open. The empty check comes
// first, so two empty fields say "enter a password" rather than "they differ".
void PasswordDialog::_check() {
    if (password->text().isEmpty()) {
        status->setText(QStringLiteral("请输入新密码"));
        return;
    }
    if (password->text() != repeat->text()) {
        status->setText(QStringLiteral("两次输入的密码不一致"));
        return;
    }
    // Only emptiness and equality are checked; there is no length or strength rule.
    accept();
}

} // namespace nuvra::windows

#pragma once

// Answers the modal dialogs and message boxes that code under test opens, in order. Each
// step waits until the active modal widget matches it and then acts on it from a fresh
// timer event, so an action may itself open (and wait on) a further modal widget.
//
// A modal widget that no step expects is recorded in `unexpected` and rejected after a
// short grace, so a faulty path fails the test instead of hanging it.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

class ModalScript : public QObject {
public:
    using Match = std::function<bool(QWidget*)>;
    using Act = std::function<void(QWidget*)>;

    static constexpr int kTickMs = 20;
    static constexpr int kUnexpectedGraceMs = 3000;

    ModalScript() {
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(kTickMs);
    }

    ModalScript& then(Match match, Act act) {
        steps_.push_back({std::move(match), std::move(act)});
        return *this;
    }

    // A message box: records "title|text" in `boxes` and presses the button.
    ModalScript& answer_box(QMessageBox::StandardButton button) {
        return then([](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; },
                    [this, button](QWidget* w) {
                        auto* box = static_cast<QMessageBox*>(w);
                        boxes << box->windowTitle() + u'|' + box->text();
                        box->button(button)->click();
                    });
    }

    // A dialog with this window title that is not a message box.
    ModalScript& dialog(const QString& title, Act act) {
        return then(
            [title](QWidget* w) {
                return qobject_cast<QMessageBox*>(w) == nullptr && w->windowTitle() == title;
            },
            std::move(act));
    }

    bool finished() const { return next_ == steps_.size(); }

    QStringList boxes;
    QStringList unexpected;

private:
    struct Step {
        Match match;
        Act act;
    };

    void tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == acting_on_) {
            return;
        }
        if (next_ < steps_.size() && steps_[next_].match(w)) {
            Act act = steps_[next_++].act;
            stray_ = nullptr;
            acting_on_ = w;
            QPointer<QWidget> target(w);
            QTimer::singleShot(0, this, [this, act, target] {
                if (target)
                    act(target);
                acting_on_ = nullptr;
            });
            return;
        }
        if (stray_ != w) {
            stray_ = w;
            stray_since_.start();
        } else if (stray_since_.elapsed() > kUnexpectedGraceMs) {
            auto* box = qobject_cast<QMessageBox*>(w);
            unexpected << w->windowTitle() + u'|' + (box ? box->text() : QString());
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
            else
                w->close();
            stray_ = nullptr;
        }
    }

    QTimer timer_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    QPointer<QWidget> acting_on_;
    QPointer<QWidget> stray_;
    QElapsedTimer stray_since_;
};

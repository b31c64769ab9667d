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

namespace nuvra::support {

class ModalScript : public QObject {
public:
    using Match = std::function<bool(QWidget*)>;
    using Act = std::function<void(QWidget*)>;

    static constexpr int kTickMs = 20;
    static constexpr int kUnexpectedGraceMs = 3000;

    ModalScript() {
        connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
        _timer.start(kTickMs);
    }

    ModalScript& then(Match match, Act act) {
        _steps.push_back({std::move(match), std::move(act)});
        return *this;
    }

    // A message box: records "title|text" in `boxes`, its informative text in
    // `informative`, and presses the button.
    ModalScript& answer_box(QMessageBox::StandardButton button) {
        return then([](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; },
                    [this, button](QWidget* w) {
                        auto* box = static_cast<QMessageBox*>(w);
                        boxes << box->windowTitle() + u'|' + box->text();
                        informative << box->informativeText();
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

    bool finished() const { return _next == _steps.size(); }

    QStringList boxes;
    QStringList informative;
    QStringList unexpected;

private:
    struct Step {
        Match match;
        Act act;
    };

    void _tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == _acting_on) {
            return;
        }
        if (_next < _steps.size() && _steps[_next].match(w)) {
            Act act = _steps[_next++].act;
            _stray = nullptr;
            _acting_on = w;
            QPointer<QWidget> target(w);
            QTimer::singleShot(0, this, [this, act, target] {
                if (target)
                    act(target);
                _acting_on = nullptr;
            });
            return;
        }
        if (_stray != w) {
            _stray = w;
            _stray_since.start();
        } else if (_stray_since.elapsed() > kUnexpectedGraceMs) {
            auto* box = qobject_cast<QMessageBox*>(w);
            unexpected << w->windowTitle() + u'|' + (box ? box->text() : QString());
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
            else
                w->close();
            _stray = nullptr;
        }
    }

    QTimer _timer;
    std::vector<Step> _steps;
    size_t _next = 0;
    QPointer<QWidget> _acting_on;
    QPointer<QWidget> _stray;
    QElapsedTimer _stray_since;
};

} // namespace nuvra::support

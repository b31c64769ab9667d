#pragma once

// Finding and watching the widgets under test.

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QList>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>
#include <QWidget>

namespace nuvra::support {

// The first button below parent that shows this text, or nullptr.
inline QPushButton* find_button(const QWidget* parent, const QString& text) {
    for (auto* b : parent->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

// The text of each row of a list, in order.
inline QStringList row_texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Records the text a label shows each time it is painted.
class PaintLog : public QObject {
public:
    explicit PaintLog(QLabel* label)
        : _label(label) {
        label->installEventFilter(this);
    }

    QStringList painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _label && event->type() == QEvent::Paint)
            painted << _label->text();
        return false;
    }

private:
    QLabel* _label;
};

// Stands in for the browser while it lives: a link opened with one of these schemes is
// recorded instead of launched.
class CaughtLinks {
public:
    explicit CaughtLinks(QStringList schemes)
        : _schemes(std::move(schemes)) {
        QObject::connect(&_relay, &QTextDocument::baseUrlChanged, &_relay,
                         [this](const QUrl& url) { opened << url; });
        for (const QString& scheme : _schemes)
            QDesktopServices::setUrlHandler(scheme, &_relay, "baseUrlChanged");
    }
    ~CaughtLinks() {
        for (const QString& scheme : _schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    CaughtLinks(const CaughtLinks&) = delete;
    CaughtLinks& operator=(const CaughtLinks&) = delete;

    QList<QUrl> opened;

private:
    QStringList _schemes;
    // A handler is called by the name of a method that takes the URL; this signal is one,
    // so that a header-only helper needs no class of its own with a slot.
    QTextDocument _relay;
};

} // namespace nuvra::support

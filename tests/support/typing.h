#pragma once

// Types any text into a widget as key presses. QTest::keyClicks maps characters to keys
// and only knows ASCII; this sends each character (a surrogate pair as one) as the text
// of a key event, as an input method would.

#include <QTest>

namespace nuvra::support {

inline void type_text(QWidget* widget, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size();
        const QString one = text.mid(i, pair ? 2 : 1);
        if (pair)
            ++i;
        QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, one, Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, one, Qt::NoModifier);
    }
}

} // namespace nuvra::support

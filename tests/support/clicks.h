#pragma once

// Mouse gestures as the window system delivers them. QTest::mouseDClick sends the
// double-click event alone, which an item view takes for a plain press: a person's
// double-click is a press and a release, then the double-click and its release.

#include <QTest>

namespace nuvra::support {

inline void double_click(QWidget* widget, const QPoint& at) {
    QTest::mousePress(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

} // namespace nuvra::support

#pragma once

#include <QStringView>
#include <QUrl>

class QWidget;

namespace nuvra::windows {

inline constexpr QStringView CURRENT_VERSION = u"1.0";

// Asks the web server at version_url for the newest version and, when it is newer than
// this one, offers to open its download page. Every failure is silent.
void check_update(QWidget* parent, const QUrl& version_url);

// Orders two texts by Unicode code point (QString's own order is by UTF-16 unit, which
// differs once a surrogate pair meets a character from U+E000 on). <0, 0 or >0.
int compare_code_points(QStringView a, QStringView b);

} // namespace nuvra::windows

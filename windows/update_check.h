#pragma once

#include <QUrl>

class QWidget;

namespace nuvra {

// Asks the web server at version_url for the newest version and, when it is newer than
// this one, offers to open its download page. Every failure is silent.
void check_update(QWidget* parent, const QUrl& version_url);

} // namespace nuvra

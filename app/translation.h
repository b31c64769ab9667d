#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

namespace nuvra::app {

// Where Qt keeps its translations on this system.
QString qt_translations_folder();

// Installs Qt's own texts (standard buttons, context menus) in Simplified Chinese, whatever
// the system locale, since every text of ours is Chinese. The translator belongs to app
// (deleting it uninstalls it). Without a readable file in folder nothing changes and the
// result is null.
QTranslator* install_qt_translation(QCoreApplication& app, const QString& folder);

} // namespace nuvra::app

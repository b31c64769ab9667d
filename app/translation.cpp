/*
 * Finds the folder where Qt keeps its translations and installs Qt's own Simplified Chinese
 * catalogue from it. The translator passes to app only after it both loads and installs.
 */
#include "app/translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace nuvra::app {

namespace {

constexpr QStringView kQtTranslationFile = u"qtbase_zh_CN.qm";

} // namespace

QString qt_translations_folder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

QTranslator* install_qt_translation(QCoreApplication& app, const QString& folder) {
    // The exact file only: QTranslator::load would fall back to qtbase_zh.qm, qtbase.qm...
    const QString path = QDir(folder).filePath(kQtTranslationFile.toString());
    // An empty folder is refused outright; QDir would otherwise treat it as the working directory.
    if (folder.isEmpty() || !QFileInfo(path).isFile())
        return nullptr;
    // If the load or the install fails, the unique_ptr deletes the translator. Once both succeed,
    // setParent and release hand it to app.
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(path) || !QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    translator->setParent(&app);
    return translator.release();
}

} // namespace nuvra::app

#include "app/translation.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <memory>

namespace {

QStringList menu_texts(QLineEdit& edit) {
    const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text().section(QLatin1Char('\t'), 0, 0);
    return texts;
}

} // namespace

class TestTranslation : public QObject {
    Q_OBJECT

private slots:
    void context_menus_speak_chinese();
    void without_the_file_nothing_changes_data();
    void without_the_file_nothing_changes();
};

void TestTranslation::context_menus_speak_chinese() {
    QLineEdit edit;
    const QStringList before = menu_texts(edit);
    {
        const std::unique_ptr<QTranslator> translator(
            nuvra::app::install_qt_translation(*qApp, nuvra::app::qt_translations_folder()));
        QVERIFY2(translator, "qtbase_zh_CN.qm (Debian package qt6-translations-l10n) is missing");
        const QStringList texts = menu_texts(edit);
        // Qt's catalogue writes undo with the variant character 消.
        QVERIFY2(texts.contains(QStringLiteral("撤消(&U)")), qPrintable(texts.join(u' ')));
        QVERIFY2(texts.contains(QStringLiteral("复制(&C)")), qPrintable(texts.join(u' ')));
        QVERIFY2(texts.contains(QStringLiteral("粘贴(&P)")), qPrintable(texts.join(u' ')));
    }
    // Deleting the translator takes its texts with it.
    QCOMPARE(menu_texts(edit), before);
}

void TestTranslation::without_the_file_nothing_changes_data() {
    QTest::addColumn<QByteArray>("file"); // what the folder holds as qtbase_zh_CN.qm
    QTest::addColumn<QString>("other");   // another file beside it

    QTest::newRow("empty-folder") << QByteArray() << QString();
    QTest::newRow("broken-file") << QByteArray("not a translation") << QString();
    // QTranslator's own search would settle for these.
    QTest::newRow("only-qtbase") << QByteArray() << "qtbase.qm";
    QTest::newRow("only-qtbase_zh") << QByteArray() << "qtbase_zh.qm";
}

void TestTranslation::without_the_file_nothing_changes() {
    QFETCH(QByteArray, file);
    QFETCH(QString, other);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (!file.isEmpty()) {
        QFile f(folder.filePath(QStringLiteral("qtbase_zh_CN.qm")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file);
    }
    if (!other.isEmpty())
        QVERIFY(
            QFile::copy(nuvra::app::qt_translations_folder() + QStringLiteral("/qtbase_zh_CN.qm"),
                        folder.filePath(other)));

    QLineEdit edit;
    const QStringList before = menu_texts(edit);
    QCOMPARE(nuvra::app::install_qt_translation(*qApp, folder.path()), nullptr);
    QCOMPARE(menu_texts(edit), before);
    QVERIFY(before.contains(QStringLiteral("&Copy")));
}

QTEST_MAIN(TestTranslation)
#include "tst_translation.moc"

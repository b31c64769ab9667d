#include "account_store.h"
#include "chat_server.h"
#include "listen_address.h"
#include "log.h"
#include "signal_watcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>

using namespace nuvra::server;

namespace {

const QString kDefaultListen = QStringLiteral("127.0.0.1:14725");
const QString kDatabaseFile = QStringLiteral("nuvra-server.sqlite");

int fail(const QString& text) {
    std::fprintf(stderr, "nuvra-server: %s\n", qPrintable(text));
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NUVRA_VERSION));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss} %{message}"));

    // Before anything else, so a signal during start-up still ends in a clean exit.
    SignalWatcher signals_in({SIGINT, SIGTERM});

    const QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Nuvra chat server."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen_option(QStringLiteral("listen"),
                                           QStringLiteral("Address and port to listen on."),
                                           QStringLiteral("HOST:PORT"), kDefaultListen);
    const QCommandLineOption db_option(QStringLiteral("db"),
                                       QStringLiteral("The account database (SQLite)."),
                                       QStringLiteral("PATH"), data_dir + u'/' + kDatabaseFile);
    parser.addOption(listen_option);
    parser.addOption(db_option);
    parser.process(app);

    const auto listen = parse_listen_address(parser.value(listen_option));
    if (const QString* error = std::get_if<QString>(&listen))
        return fail(*error);
    const ListenAddress& at = std::get<ListenAddress>(listen);

    const QString db_path = parser.value(db_option);
    if (!parser.isSet(db_option) && !QDir().mkpath(data_dir))
        return fail(QStringLiteral("cannot create %1").arg(data_dir));

    AccountStore accounts;
    if (auto error = accounts.open(db_path))
        return fail(QStringLiteral("cannot open %1: %2").arg(db_path, *error));

    ChatServer server(accounts);
    if (auto error = server.listen(at.address, at.port))
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(at.address.toString())
                        .arg(at.port)
                        .arg(*error));
    qCInfo(lc_server).noquote() << QStringLiteral("listening on %1:%2, accounts in %3")
                                       .arg(server.address().toString())
                                       .arg(server.port())
                                       .arg(db_path);

    QObject::connect(&signals_in, &SignalWatcher::caught, &app, [&](int number) {
        qCInfo(lc_server).noquote() << "signal" << number << "received, shutting down";
        server.close();
        app.quit();
    });
    return app.exec();
}

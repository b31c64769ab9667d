#include "config.h"
#include "login_window.h"
#include "startup.h"
#include "tcp_client.h"
#include "theme.h"
#include "translation.h"

#include <QApplication>
#include <cstdio>

namespace {

// The program prints nothing; only a fatal message, which ends it, still reaches stderr.
void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg)
        std::fputs(qUtf8Printable(text + QLatin1Char('\n')), stderr);
}

} // namespace

int main(int argc, char* argv[]) {
    qInstallMessageHandler(quiet_messages);

    // Outlives every window: the login window and the chat window it owns are destroyed
    // first, at the end of this scope.
    nuvra::TcpClient client;
    QApplication app(argc, argv);
    nuvra::install_qt_translation(app, nuvra::qt_translations_folder());
    nuvra::set_theme(app);
    nuvra::start_up(client, nuvra::CONFIG_FILE(), nuvra::TUNNEL_URL);

    nuvra::Locations locations; // the version document's real address by default
    locations.config_file = nuvra::CONFIG_FILE();
    nuvra::LoginWindow login(client, locations);
    login.show();
    return app.exec();
}

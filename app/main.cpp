#include "app/config.h"
#include "app/startup.h"
#include "app/theme.h"
#include "app/translation.h"
#include "connection/tcp_client.h"
#include "windows/login_window.h"
#include "windows/tray_icon.h"

#include <QApplication>
#include <chrono>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

// The program's clocks; the suites run the same code on shorter ones.
constexpr nuvra::connection::ClientTiming kClientTiming{.connect = 5s, .write = 5s, .read = 5s};
constexpr nuvra::windows::LoginTiming kLoginTiming{.answer_timeout =
                                                       nuvra::connection::kLoginAnswerTimeout};

// The program prints nothing; only a fatal message, which ends it, still reaches stderr.
void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg)
        std::fputs(qUtf8Printable(text + QLatin1Char('\n')), stderr);
}

} // namespace

int main(int argc, char* argv[]) {
    nuvra::app::disable_core_dumps(); // before anything the user types is in memory
    qInstallMessageHandler(quiet_messages);

    // Outlives every window: the login window and the chat window it owns are destroyed
    // first, at the end of this scope.
    nuvra::connection::TcpClient client(kClientTiming);
    QApplication app(argc, argv);
    nuvra::app::install_qt_translation(app, nuvra::app::qt_translations_folder());
    nuvra::app::set_theme(app);
    // Every window's icon, the login window's among them.
    QApplication::setWindowIcon(nuvra::windows::program_icon());
    const std::optional<QString> notice =
        nuvra::app::start_up(client, nuvra::app::CONFIG_FILE(), nuvra::app::TUNNEL_URL);

    nuvra::app::Locations locations; // the version document's real address by default
    locations.config_file = nuvra::app::CONFIG_FILE();
    locations.config_notice = notice.value_or(QString());
    nuvra::windows::LoginWindow login(client, locations, kLoginTiming);
    login.show();
    return app.exec();
}

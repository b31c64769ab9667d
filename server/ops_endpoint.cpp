/*
 * Serves health and metrics over HTTP for the chat server. The constructor registers three routes
 * on a QHttpServer it owns, listen() binds that server, and every request is answered anew from
 * live state. Readiness asks not_ready(), which reports the first reason it finds among draining,
 * an unusable account database and the added checks, in the order they were added. The metrics
 * page is built by an Exposition from the room's Metrics, the server's counts and the account
 * store's password-check queue.
 */
#include "server/ops_endpoint.h"

#include "server/account_store.h"
#include "server/chat_server.h"

#include <QHttpServer>
#include <QHttpServerResponse>

namespace nuvra::server {
namespace {

// This is the content type Prometheus expects for its text format; /livez and /readyz answer in
// plain UTF-8 text.
const QByteArray kPrometheusText = QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8");
const QByteArray kPlainText = QByteArrayLiteral("text/plain; charset=utf-8");

// Collects the exposition text. family() writes a metric's HELP and TYPE lines, and value() writes
// one sample under them, so a labelled family calls family() once and value() once per label set.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        _out += QStringLiteral("# HELP nuvra_%1 %2\n# TYPE nuvra_%1 %3\n")
                    .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    }
    // Labels are wrapped in braces only when given. The value is printed in 'g' form with up to 17
    // significant digits, so 1500 prints as 1500 and whole counters below 10^17 print without an
    // exponent.
    void value(const char* name, double v, const QString& labels = {}) {
        _out += QStringLiteral("nuvra_%1%2 %3\n")
                    .arg(QLatin1String(name), labels.isEmpty() ? QString() : u'{' + labels + u'}')
                    .arg(v, 0, 'g', 17);
    }
    void one(const char* name, const char* type, const char* help, double v) {
        family(name, type, help);
        value(name, v);
    }
    QString text() const { return _out; }

private:
    QString _out;
};

// Prometheus's label escapes: a node's name is the operator's text.
QString label_text(QString text) {
    // The backslash is doubled first, so the backslashes added before quotes and newlines are not
    // doubled again; a"b becomes a\"b.
    return text.replace(u'\\', QLatin1String("\\\\"))
        .replace(u'"', QLatin1String("\\\""))
        .replace(u'\n', QLatin1String("\\n"));
}

QString node_labels(const Metrics::Node& n) {
    return QStringLiteral("node=\"%1\",address=\"%2\"")
        .arg(label_text(n.name), label_text(n.address));
}

} // namespace

OpsEndpoint::OpsEndpoint(ChatServer& server, AccountStore& accounts, QObject* parent)
    : QObject(parent)
    , _server(server)
    , _accounts(accounts)
    , _http(std::make_unique<QHttpServer>()) {
    _http->route(QStringLiteral("/livez"),
                 [] { return QHttpServerResponse(kPlainText, QByteArrayLiteral("alive\n")); });
    // A node that is not ready answers 503 Service Unavailable, with the reason in the body.
    _http->route(QStringLiteral("/readyz"), [this] {
        if (const auto why = not_ready())
            return QHttpServerResponse(kPlainText, ("not ready: " + *why + u'\n').toUtf8(),
                                       QHttpServerResponse::StatusCode::ServiceUnavailable);
        return QHttpServerResponse(kPlainText, QByteArrayLiteral("ready\n"));
    });
    _http->route(QStringLiteral("/metrics"),
                 [this] { return QHttpServerResponse(kPrometheusText, metrics_text().toUtf8()); });
}

OpsEndpoint::~OpsEndpoint() = default;

std::optional<QString> OpsEndpoint::listen(const QHostAddress& address, quint16 port) {
    // QHttpServer::listen returns the bound port, or 0 on failure; when port 0 was asked for,
    // _port then holds the port the system chose.
    _port = _http->listen(address, port);
    if (_port == 0)
        return QStringLiteral("cannot listen for health and metrics on %1:%2")
            .arg(address.toString())
            .arg(port);
    return std::nullopt;
}

void OpsEndpoint::add_readiness_check(std::function<std::optional<QString>()> check) {
    _checks.push_back(std::move(check));
}

// Draining is checked before the database, so a draining node says so even while the database is
// down; the first added check that objects ends the search.
std::optional<QString> OpsEndpoint::not_ready() const {
    if (_draining)
        return QStringLiteral("draining");
    if (!_accounts.database_usable())
        return QStringLiteral("database unreachable");
    for (const auto& check : _checks) {
        if (auto why = check())
            return why;
    }
    return std::nullopt;
}

QString OpsEndpoint::metrics_text() const {
    const Metrics& m = _server.room().metrics();
    Exposition e;
    // TLS handshakes still under way count as connections here.
    e.one("connections", "gauge", "Connections open, TLS handshakes included.",
          double(_server.connections() + _server.handshakes()));
    e.one("connections_limit", "gauge", "Connections the node may hold at once.",
          _server.max_connections());
    e.one("connections_accepted_total", "counter", "Connections accepted.",
          double(m.connections_accepted));
    e.one("connections_turned_away_total", "counter",
          "Connections turned away at the connection limits.", double(m.connections_turned_away));
    e.one("sessions", "gauge", "Sessions in the room on this node, logged in or not.",
          double(_server.room().sessions()));
    e.one("users_online", "gauge", "Users logged in on this node.",
          double(_server.room().local_users().size()));
    e.one("logins_accepted_total", "counter", "Logins accepted.", double(m.logins_accepted));
    e.family("logins_refused_total", "counter", "Logins refused, by reason.");
    // There is one sample per refusal reason, zeros included, so every reason is listed under the
    // one family.
    for (int i = 0; i < Metrics::kLoginRefusals; ++i)
        e.value("logins_refused_total", double(m.logins_refused[std::size_t(i)]),
                QStringLiteral("reason=\"%1\"").arg(QLatin1String(Metrics::login_refusal_name(i))));
    e.one("registrations_accepted_total", "counter", "Accounts registered.",
          double(m.registrations_accepted));
    e.one("registrations_refused_total", "counter", "Registrations refused.",
          double(m.registrations_refused));
    e.one("password_checks_waiting", "gauge", "Password checks waiting for a hashing thread.",
          _accounts.waiting());
    // The value is divided by 1000 to give the seconds the metric's name promises, from the
    // milliseconds that check_ms() names.
    e.one("password_check_seconds", "gauge",
          "Mean time of one password check on a hashing thread, lately.",
          _accounts.check_ms() / 1000);
    e.one("lines_stored_total", "counter", "Chat lines stored.", double(m.lines_stored));
    e.one("lines_delivered_total", "counter", "Stored lines handed to a session, per receiver.",
          double(m.lines_delivered));
    e.one("lines_skipped_total", "counter",
          "Lines held back from a lagging session, which fetches them later.",
          double(m.lines_skipped));
    e.family("lines_refused_total", "counter", "Chat lines refused, by reason.");
    for (int i = 0; i < Metrics::kLineRefusals; ++i)
        e.value("lines_refused_total", double(m.lines_refused[std::size_t(i)]),
                QStringLiteral("reason=\"%1\"").arg(QLatin1String(Metrics::line_refusal_name(i))));
    e.one("history_answers_total", "counter", "History requests answered.",
          double(m.history_answers));
    e.one("queued_bytes", "gauge", "Bytes written to sessions that their readers have not taken.",
          double(_server.queued_bytes()));
    e.one("database_up", "gauge", "Whether the account database answers (1) or not (0).",
          _accounts.database_usable() ? 1 : 0);
    // Runs the same checks as /readyz, added ones included, on every scrape.
    e.one("ready", "gauge", "Whether the node takes new sessions (see /readyz).",
          not_ready() ? 0 : 1);
    // Node lag and heartbeat age are written only when the Metrics lists nodes, and each sample is
    // labelled with the node's escaped name and address.
    if (!m.nodes.empty()) {
        e.family("node_lag_lines", "gauge",
                 "Lines each node of the room is behind the newest stored, as of its heartbeat.");
        for (const Metrics::Node& n : m.nodes)
            e.value("node_lag_lines", double(n.behind), node_labels(n));
        e.family("node_seen_seconds", "gauge", "Seconds since each node's latest heartbeat.");
        for (const Metrics::Node& n : m.nodes)
            e.value("node_seen_seconds", n.seen_seconds_ago, node_labels(n));
    }
    return e.text();
}

} // namespace nuvra::server

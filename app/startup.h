#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace nuvra::connection {
class TcpClient;
}

namespace nuvra::app {

inline const QUrl TUNNEL_URL = QUrl(QStringLiteral("http://127.0.0.1:4040/api/tunnels"));
inline constexpr std::chrono::milliseconds TUNNEL_TIMEOUT{1000};

// Asks the tunnel agent at url for its tunnels and gives client the address of the last
// "tcp" one. Returns within timeout whatever the agent does; every failure stops the walk
// silently and keeps what earlier tunnels set. A reply over 64 KiB, or one not parsed
// within timeout, counts as no agent. Runs a local event loop.
void discover_tunnel(const QUrl& url, connection::TcpClient& client,
                     std::chrono::milliseconds timeout = TUNNEL_TIMEOUT);

// Applies an agent's reply body to client, as discover_tunnel does.
void apply_tunnels(const QByteArray& body, connection::TcpClient& client);

// Keeps the process from ever writing a core dump or being read by another process of
// the same user (ptrace, /proc/<pid>/mem): a password typed into the login window lives
// in its memory. Called first thing in main. Whether both took effect.
bool disable_core_dumps();

// Settles client's address for this run: the configuration file, then the tunnel agent.
// Returns what the login window's status should say of the file, if anything.
std::optional<QString> start_up(connection::TcpClient& client, const QString& config_file,
                                const QUrl& tunnel_url,
                                std::chrono::milliseconds tunnel_timeout = TUNNEL_TIMEOUT);

} // namespace nuvra::app

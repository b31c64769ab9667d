#pragma once

#include <QSslConfiguration>
#include <QString>
#include <variant>

namespace nuvra::server {

// The server's side of TLS from a PEM certificate (the server's own first, then any
// intermediate authorities) and its unencrypted PEM private key: TLS 1.2 or newer, and
// no certificate asked of clients. Returns the configuration, or one line saying which
// file is wrong and why.
std::variant<QSslConfiguration, QString> load_tls_config(const QString& cert_file,
                                                         const QString& key_file);

} // namespace nuvra::server

#include "server/tls_config.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QSslSocket>
#include <optional>
#include <unistd.h>

namespace nuvra::server {
namespace {

// A certificate or key file is a few kilobytes; anything far larger is not one.
constexpr qint64 kMaxPemFile = 1024 * 1024;
// The end of a public key's encoding (the end of an RSA modulus and its exponent, or of
// an elliptic-curve point) is random enough to tell one key from another.
constexpr qsizetype kKeyTail = 48;

std::variant<QByteArray, QString> read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    const QByteArray bytes = file.read(kMaxPemFile + 1);
    if (bytes.size() > kMaxPemFile)
        return QStringLiteral("%1 is too large for a PEM file").arg(path);
    return bytes;
}

// Forward secrecy and authenticated encryption only: ECDHE with AES-GCM or ChaCha20-
// Poly1305 for TLS 1.2 (no CBC, whose padding checks leak timing; no static RSA; no
// pre-shared keys), and every TLS 1.3 suite, which are all of that kind.
QList<QSslCipher> aead_ecdhe_ciphers(const QList<QSslCipher>& offered) {
    QList<QSslCipher> kept;
    for (const QSslCipher& c : offered) {
        const QString name = c.name();
        const bool tls13 = c.protocol() == QSsl::TlsV1_3;
        const bool ecdhe = name.startsWith(QStringLiteral("ECDHE-"));
        const bool aead = name.contains(QStringLiteral("-GCM-")) ||
                          name.contains(QStringLiteral("CHACHA20-POLY1305"));
        if (name.contains(QStringLiteral("PSK")))
            continue;
        if (tls13 || (ecdhe && aead))
            kept << c;
    }
    return kept;
}

std::optional<QSslKey> parse_key(const QByteArray& pem) {
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return std::nullopt;
}

// Qt offers no comparison of a private key with a certificate's public key, but the
// private key's encoding carries its public half byte for byte (RSA: the modulus and the
// exponent; EC: the point; DSA: y), and the public key's encoding ends with it.
bool key_fits(const QSslKey& key, const QSslCertificate& certificate) {
    const QSslKey public_key = certificate.publicKey();
    if (public_key.isNull() || key.algorithm() != public_key.algorithm())
        return false;
    const QByteArray spki = public_key.toDer();
    if (spki.size() < kKeyTail)
        return false;
    return key.toDer().contains(spki.right(kKeyTail));
}

} // namespace

std::variant<QSslConfiguration, QString> load_tls_config(const QString& cert_file,
                                                         const QString& key_file) {
    const auto cert_bytes = read_file(cert_file);
    if (const QString* error = std::get_if<QString>(&cert_bytes))
        return *error;
    const QList<QSslCertificate> chain =
        QSslCertificate::fromData(std::get<QByteArray>(cert_bytes), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull())
        return QStringLiteral("%1 holds no PEM certificate").arg(cert_file);

    const auto key_bytes = read_file(key_file);
    if (const QString* error = std::get_if<QString>(&key_bytes))
        return *error;
    const auto key = parse_key(std::get<QByteArray>(key_bytes));
    if (!key)
        return QStringLiteral("%1 holds no unencrypted PEM private key").arg(key_file);
    if (!key_fits(*key, chain.first()))
        return QStringLiteral("the key in %1 is not the key of the certificate in %2")
            .arg(key_file, cert_file);

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(*key);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setCiphers(aead_ecdhe_ciphers(QSslConfiguration::supportedCiphers()));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

} // namespace nuvra::server

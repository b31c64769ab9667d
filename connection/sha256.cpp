#include "connection/sha256.h"

#include <QByteArray>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace nuvra::connection {

namespace detail {
struct Sha256State {
    gnutls_hash_hd_t hash = nullptr;
};
} // namespace detail

Sha256::Sha256()
    : _state(std::make_unique<detail::Sha256State>()) {
    // Fails only when the library has no memory left: nothing could go on then anyway.
    if (gnutls_hash_init(&_state->hash, GNUTLS_DIG_SHA256) < 0)
        qFatal("SHA-256 is not available");
}

Sha256::~Sha256() {
    gnutls_hash_deinit(_state->hash, nullptr);
}

void Sha256::add(QByteArrayView bytes) {
    if (!bytes.isEmpty())
        gnutls_hash(_state->hash, bytes.data(), size_t(bytes.size()));
}

QString Sha256::hex() {
    QByteArray digest(32, Qt::Uninitialized);
    gnutls_hash_output(_state->hash, digest.data()); // and the state is reset
    return QString::fromLatin1(digest.toHex());
}

QString Sha256::of(QByteArrayView bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hash.hex();
}

} // namespace nuvra::connection

/*
 * Tests load_tls_config, which takes a certificate path and a key path and returns either a
 * QSslConfiguration or an error string. The constructor builds a TestPki and adds an RSA pair to
 * it. initTestCase checks that this worked, then writes malformed files and one file holding both
 * certificate and key into the same folder. valid_pair checks what a loaded configuration holds:
 * the certificate, a key, TLS 1.2 as the lowest protocol, no peer verification, and the cipher
 * list. bad_files checks that each bad pair yields one non-empty line, beginning with the expected
 * text with both paths filled in.
 */
#include "server/tls_config.h"
#include "support/test_pki.h"

#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <QTest>

using nuvra::server::load_tls_config;
using nuvra::support::TestPki;

class TestTlsConfig : public QObject {
    Q_OBJECT

public:
    TestTlsConfig();

private slots:
    void initTestCase();
    void valid_pair_data();
    void valid_pair();
    void bad_files_data();
    void bad_files();

private:
    std::unique_ptr<TestPki> _pki;
    QString write(const QString& name, const QByteArray& bytes);
};

TestTlsConfig::TestTlsConfig()
    : _pki(std::make_unique<TestPki>()) {
    // QVERIFY cannot be used in a constructor, so a failed TestPki is only reported later, by
    // initTestCase.
    if (_pki->ok())
        _pki->add_rsa();
}

void TestTlsConfig::initTestCase() {
    // The file rsa-other.pem is present only if add_rsa ran, and error() says why if it did not.
    QVERIFY2(_pki->ok() && QFile::exists(_pki->path("rsa-other.pem")), qPrintable(_pki->error()));
    write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                         "-----END CERTIFICATE-----\n");
    write("empty.pem", "");
    // The length 4 is required because the literal begins with a NUL byte, and without a length
    // the array would stop there and be empty; 4 bytes repeated 64 times gives 256.
    write("binary.pem", QByteArray("\x00\xff\x13\x37", 4).repeated(64));
    // both.pem is the server certificate followed by its key; opening it in Append mode keeps the
    // copied certificate in front.
    QFile::copy(_pki->server_cert(), _pki->path("both.pem"));
    QFile both(_pki->path("both.pem"));
    QFile key(_pki->server_key());
    QVERIFY(both.open(QIODevice::Append) && key.open(QIODevice::ReadOnly));
    both.write(key.readAll());
}

QString TestTlsConfig::write(const QString& name, const QByteArray& bytes) {
    QFile f(_pki->path(name));
    // Any short or failed write stops the whole run, since every later row reads these files.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(f.fileName()));
    return f.fileName();
}

void TestTlsConfig::valid_pair_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("ecdsa") << "server";
    QTest::newRow("rsa") << "rsa-server";
}

void TestTlsConfig::valid_pair() {
    QFETCH(QString, name);
    const QString cert_path = _pki->path(name + ".pem");
    const auto loaded = load_tls_config(cert_path, _pki->path(name + ".key"));
    const QString* error = std::get_if<QString>(&loaded);
    // error is null when loading succeeded; otherwise its text becomes the failure message.
    QVERIFY2(!error, error ? qPrintable(*error) : "");
    const QSslConfiguration& config = std::get<QSslConfiguration>(loaded);
    QFile cert(cert_path);
    QVERIFY(cert.open(QIODevice::ReadOnly));
    // QSslCertificate built from the raw bytes reads the file's first PEM certificate.
    QCOMPARE(config.localCertificate(), QSslCertificate(cert.readAll()));
    QVERIFY(!config.privateKey().isNull());
    QCOMPARE(config.protocol(), QSsl::TlsV1_2OrLater);
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyNone);
    // Forward secrecy and authenticated encryption only, and still suites for TLS 1.2
    // clients with this key.
    const QString auth = name == "rsa-server" ? "RSA" : "ECDSA";
    // Counts the TLS 1.2 suites whose authentication matches this key: for the rsa row, a name
    // such as ECDHE-RSA-AES128-GCM-SHA256 counts, while an ECDHE-ECDSA one does not.
    int tls12_for_key = 0;
    for (const QSslCipher& c : config.ciphers()) {
        const QString n = c.name();
        QVERIFY2(!n.contains("CBC") && !n.contains("PSK") && !n.contains("SHA1") &&
                     (n.contains("GCM") || n.contains("CHACHA20")),
                 qPrintable(n));
        // Only suites that are not TLS 1.3 are checked for the ECDHE- prefix and the key type,
        // since TLS 1.3 suites are checked by the other rules alone.
        if (c.protocol() != QSsl::TlsV1_3) {
            QVERIFY2(n.startsWith("ECDHE-"), qPrintable(n));
            tls12_for_key += n.startsWith("ECDHE-" + auth + "-");
        }
    }
    QVERIFY(tls12_for_key >= 2);

    // One file holding both, as some tools write them, serves for either option.
    const auto combined = load_tls_config(_pki->path("both.pem"), _pki->path("both.pem"));
    QVERIFY(std::holds_alternative<QSslConfiguration>(combined));
}

void TestTlsConfig::bad_files_data() {
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // %c and %k stand for the two paths

    // clang-format off
    QTest::newRow("missing-cert") << "no-such.pem" << "server.key" << "cannot read %c: ";
    QTest::newRow("missing-key") << "server.pem" << "no-such.key" << "cannot read %k: ";
    // An empty expected prefix always matches, so this row only checks that an error comes back as
    // one non-empty line.
    QTest::newRow("cert-is-a-folder") << "." << "server.key" << "";
    QTest::newRow("garbage-cert") << "garbage.pem" << "server.key" << "%c holds no PEM certificate";
    QTest::newRow("empty-cert") << "empty.pem" << "server.key" << "%c holds no PEM certificate";
    QTest::newRow("binary-cert") << "binary.pem" << "server.key" << "%c holds no PEM certificate";
    // A key file holds no certificate block, so it fails as a certificate.
    QTest::newRow("key-as-cert") << "server.key" << "server.key" << "%c holds no PEM certificate";
    QTest::newRow("garbage-key") << "server.pem" << "garbage.pem" << "%k holds no unencrypted PEM private key";
    QTest::newRow("cert-as-key") << "server.pem" << "server.pem" << "%k holds no unencrypted PEM private key";
    QTest::newRow("empty-key") << "server.pem" << "empty.pem" << "%k holds no unencrypted PEM private key";
    // Both files parse here; the error arises only from comparing the key with the certificate.
    QTest::newRow("another-key") << "server.pem" << "wrong-host.key"
        << "the key in %k is not the key of the certificate in %c";
    QTest::newRow("another-rsa-key") << "rsa-server.pem" << "rsa-other.key"
        << "the key in %k is not the key of the certificate in %c";
    // The key is valid but of a different type from the certificate.
    QTest::newRow("rsa-key-for-ecdsa") << "server.pem" << "rsa-server.key"
        << "the key in %k is not the key of the certificate in %c";
    // clang-format on
}

// Each bad file is named in one line; nothing is half loaded.
void TestTlsConfig::bad_files() {
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    const QString cert_path = _pki->path(cert);
    const QString key_path = _pki->path(key);
    const auto loaded = load_tls_config(cert_path, key_path);
    QVERIFY(std::holds_alternative<QString>(loaded));
    const QString error = std::get<QString>(loaded);
    // %c is replaced before %k: for the missing-cert row, cert no-such.pem turns the expected text
    // into "cannot read " followed by that path inside the test folder and ": ", so any system
    // reason after the colon is accepted.
    QVERIFY2(error.startsWith(QString(expected).replace("%c", cert_path).replace("%k", key_path)),
             qPrintable(error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!error.contains(u'\n'));
}

QTEST_GUILESS_MAIN(TestTlsConfig)
#include "tst_tls_config.moc"

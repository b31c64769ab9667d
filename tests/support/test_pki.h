#pragma once

// Certificates for TLS tests, made when the test runs (GnuTLS's certtool, package
// gnutls-bin) into a temporary folder that goes away with the object:
// - ca_file(): an authority, "Nuvra Test CA";
// - server_cert()/server_key(): signed by it, for 127.0.0.1 and "localhost";
// - wrong_host_cert()/wrong_host_key(): signed by it, for "wrong.example" only;
// - expired_cert()/expired_key(): signed by it, for 127.0.0.1 and "localhost", expired;
// - other_ca_file(): an unrelated authority that signed none of them.
// Make it before the process has a second thread (in the test object's constructor:
// Qt Test starts its watchdog thread later): ThreadSanitizer stops a process that
// starts a thread after forking while threaded, and certtool runs in a child process.
// Keys are ECDSA P-256: quick to make, and every TLS 1.2 and 1.3 stack takes them.
// add_rsa() also makes rsa-server.pem/.key and rsa-other.pem/.key (RSA 2048, signed by
// the authority), for code that must handle both kinds of key.
// add_misissued() also makes, signed by the authority for 127.0.0.1 and "localhost":
// client-only.pem/.key (key purpose TLS client only) and cn-only.pem/.key and
// cn-only-address.pem/.key (the owner in the common name only, no alternative name).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace nuvra::support {

class TestPki {
public:
    TestPki() {
        if (!_dir.isValid()) {
            _error = QStringLiteral("no temporary folder: ") + _dir.errorString();
            return;
        }
        _certtool = QStandardPaths::findExecutable(QStringLiteral("certtool"));
        if (_certtool.isEmpty()) {
            _error = QStringLiteral("certtool not found (package gnutls-bin)");
            return;
        }
        // clang-format off
        _ok = authority("ca", "Nuvra Test CA")
           && authority("other-ca", "Unrelated Test CA")
           && leaf("server", "ca", "cn = \"localhost\"\ndns_name = \"localhost\"\n"
                                   "ip_address = \"127.0.0.1\"\nexpiration_days = 30\n")
           && leaf("wrong-host", "ca", "cn = \"wrong.example\"\ndns_name = \"wrong.example\"\n"
                                       "expiration_days = 30\n")
           && leaf("expired", "ca", "cn = \"localhost\"\ndns_name = \"localhost\"\n"
                                    "ip_address = \"127.0.0.1\"\n"
                                    "activation_date = \"2020-01-01 00:00:00 UTC\"\n"
                                    "expiration_date = \"2020-02-01 00:00:00 UTC\"\n");
        // clang-format on
    }

    bool ok() const { return _ok; }
    QString error() const { return _error; }
    QString dir() const { return _dir.path(); }

    QString ca_file() const { return path("ca.pem"); }
    QString other_ca_file() const { return path("other-ca.pem"); }
    QString server_cert() const { return path("server.pem"); }
    QString server_key() const { return path("server.key"); }
    QString wrong_host_cert() const { return path("wrong-host.pem"); }
    QString wrong_host_key() const { return path("wrong-host.key"); }
    QString expired_cert() const { return path("expired.pem"); }
    QString expired_key() const { return path("expired.key"); }

    QString path(const QString& name) const { return _dir.filePath(name); }

    bool add_rsa() {
        const QString fields = "cn = \"localhost\"\ndns_name = \"localhost\"\n"
                               "ip_address = \"127.0.0.1\"\nexpiration_days = 30\n";
        return _ok && leaf("rsa-server", "ca", fields, "rsa") &&
               leaf("rsa-other", "ca", fields, "rsa");
    }

    bool add_misissued() {
        return _ok &&
               leaf("client-only", "ca",
                    "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
                    "expiration_days = 30\n",
                    "ecdsa", "tls_www_client\n") &&
               leaf("cn-only", "ca", "cn = \"localhost\"\nexpiration_days = 30\n") &&
               leaf("cn-only-address", "ca", "cn = \"127.0.0.1\"\nexpiration_days = 30\n");
    }

private:
    bool authority(const QString& name, const QString& cn) {
        return key(name) &&
               write(name + ".tmpl", QStringLiteral("cn = \"%1\"\nca\ncert_signing_key\n"
                                                    "expiration_days = 30\n")
                                         .arg(cn)) &&
               run({"--generate-self-signed", "--load-privkey", path(name + ".key"), "--template",
                    path(name + ".tmpl"), "--outfile", path(name + ".pem")});
    }

    bool leaf(const QString& name, const QString& ca, const QString& fields,
              const QString& key_type = "ecdsa", const QString& purpose = "tls_www_server\n") {
        return key(name, key_type) &&
               write(name + ".tmpl", fields + purpose + "signing_key\nencryption_key\n") &&
               run({"--generate-certificate", "--load-privkey", path(name + ".key"),
                    "--load-ca-certificate", path(ca + ".pem"), "--load-ca-privkey",
                    path(ca + ".key"), "--template", path(name + ".tmpl"), "--outfile",
                    path(name + ".pem")});
    }

    bool key(const QString& name, const QString& type = "ecdsa") {
        QStringList args{"--generate-privkey", "--outfile", path(name + ".key")};
        if (type == "rsa")
            args << "--key-type=rsa"
                 << "--bits=2048";
        else
            args << "--key-type=ecdsa"
                 << "--curve=secp256r1";
        return run(args);
    }

    bool write(const QString& name, const QString& text) {
        QFile f(path(name));
        if (f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) >= 0)
            return true;
        _error = QStringLiteral("cannot write %1: %2").arg(f.fileName(), f.errorString());
        return false;
    }

    bool run(QStringList args) {
        args << "--no-text";
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(_certtool, args);
        if (p.waitForFinished(60'000) && p.exitStatus() == QProcess::NormalExit &&
            p.exitCode() == 0)
            return true;
        _error = QStringLiteral("certtool %1 failed: %2")
                     .arg(args.join(u' '), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }

    QTemporaryDir _dir;
    QString _certtool;
    QString _error;
    bool _ok = false;
};

} // namespace nuvra::support

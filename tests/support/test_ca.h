#pragma once

// A certificate authority made at test time, for local TLS servers the program must trust.
//
//     const auto& ca = TestCa::instance();
//     QSslServer server;
//     server.setSslConfiguration(ca.serverConfiguration());          // trusted through the CA
//     qputenv("TESSELVOICE_CA_FILE", ca.caFile().toLocal8Bit());      // or ca.serviceEndpoint(port)
//
// The server certificate names 127.0.0.1, ::1 and localhost. A second, self-signed certificate with
// the same names is not signed by the CA: a client that trusts only the CA refuses it. A third,
// signed by the CA, names only elsewhere.invalid: a client refuses it for a local address.

#include "app/platform/service_endpoint.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

namespace tesselvoice::test {

class TestCa {
public:
    enum class ServerCertificate {
        SignedByCa,           ///< trusted by a client that adds caFile()
        SelfSigned,           ///< trusted by nobody
        SignedForAnotherName, ///< signed by the CA, for elsewhere.invalid only
    };

    /// A fresh CA with its three server certificates (EC P-256 keys, valid for a day). Throws
    /// std::runtime_error when OpenSSL or the temporary folder fails.
    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    /// The process's one CA, made on first use; it lives until the process ends.
    static const TestCa& instance();

    /// PEM file with the CA certificate alone (for TESSELVOICE_CA_FILE); removed with this object.
    [[nodiscard]] const QString& caFile() const { return m_caFile; }
    [[nodiscard]] const QSslCertificate& caCertificate() const { return m_caCertificate; }

    /// TLS configuration for a local server presenting `which` certificate with its key.
    [[nodiscard]] QSslConfiguration serverConfiguration(ServerCertificate which = ServerCertificate::SignedByCa) const;
    /// The system's trust plus this CA: what ServiceEndpoint builds from TESSELVOICE_CA_FILE.
    [[nodiscard]] QSslConfiguration clientConfiguration() const;
    /// The token service and positions feed at 127.0.0.1:`port`, trusting this CA.
    [[nodiscard]] ServiceEndpoint serviceEndpoint(quint16 port) const;

private:
    QTemporaryDir m_dir;
    QString m_caFile;
    QSslCertificate m_caCertificate;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
    QSslCertificate m_selfSignedCertificate;
    QSslKey m_selfSignedKey;
    QSslCertificate m_otherNameCertificate;
    QSslKey m_otherNameKey;
};

} // namespace tesselvoice::test

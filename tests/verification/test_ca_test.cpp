// The test CA that the TLS tests of every area stand on: a client that trusts it reaches the
// signed server by address and by name, and refuses the self-signed one.
#include "tests/support/flow.h"
#include "tests/support/test_ca.h"

#include <QSslServer>
#include <QSslSocket>

#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

// Both fields at their defaults mean that the connection ended, or the wait ran out, without a
// certificate error being reported.
struct Handshake {
    bool encrypted = false;
    QList<QSslError> errors;
};

Handshake connectTo(TestCa::ServerCertificate which, const QString& host)
{
    // Client and server share this thread, so no blocking wait may be used here; the handshake
    // needs events to reach both ends.
    QSslServer server;
    server.setSslConfiguration(TestCa::instance().serverConfiguration(which));
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));

    QSslSocket client;
    client.setSslConfiguration(TestCa::instance().clientConfiguration());
    Handshake result;
    bool finished = false;
    QObject::connect(&client, &QSslSocket::encrypted, [&] { result.encrypted = finished = true; });
    // Nothing calls ignoreSslErrors, so a reported certificate error also ends the connection. The
    // list is copied because the reference is good only during the signal.
    QObject::connect(&client, &QSslSocket::sslErrors, [&](const QList<QSslError>& errors) {
        result.errors = errors;
        finished = true;
    });
    // Ends the wait for failures that bring no certificate error, such as a refused connection.
    QObject::connect(&client, &QAbstractSocket::errorOccurred, [&] { finished = true; });
    client.connectToHostEncrypted(host, server.serverPort());
    EXPECT_TRUE(waitUntil([&] { return finished; }));
    return result;
}

TEST(TestCa, SignedServerIsTrustedByAddressAndName)
{
    // The client checks the certificate against the host it was given, so the one certificate has
    // to cover both spellings.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        const Handshake h = connectTo(TestCa::ServerCertificate::SignedByCa, host);
        EXPECT_TRUE(h.encrypted) << host.toStdString();
        EXPECT_TRUE(h.errors.isEmpty()) << host.toStdString();
    }
}

TEST(TestCa, SelfSignedServerIsRefused)
{
    const Handshake h = connectTo(TestCa::ServerCertificate::SelfSigned, QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(h.encrypted);
    // Must stop the test here, since front() on an empty list is undefined.
    ASSERT_FALSE(h.errors.isEmpty());
    EXPECT_EQ(h.errors.front().error(), QSslError::SelfSignedCertificate);
}

TEST(TestCa, CaFileHoldsTheCaAlone)
{
    const auto certificates = QSslCertificate::fromPath(TestCa::instance().caFile(), QSsl::Pem);
    // A second certificate in the file would become a trust anchor for whoever loads it.
    ASSERT_EQ(certificates.size(), 1);
    EXPECT_EQ(certificates.front(), TestCa::instance().caCertificate());
}

} // namespace
} // namespace tesselvoice::test

// The service endpoint made from the settings: the TLS library is loaded only when a connection
// first asks for the configuration, which then trusts the extra CA file. A process of its own, so
// that nothing before it has loaded Qt's TLS back end.

#include "app/platform/service_endpoint.h"

#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tesselvoice;

namespace {

constexpr const char* kCaPem = R"(-----BEGIN CERTIFICATE-----
MIIBjDCCATGgAwIBAgIUd796CoPGgMPbBy2Fif/py8dL9pEwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQZW5kcG9pbnQgdGVzdCBDQTAeFw0yNzAxMDQwNTU1NTRaFw0z
NzAxMDEwNTU1NTRaMBsxGTAXBgNVBAMMEGVuZHBvaW50IHRlc3QgQ0EwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAATtErmRRXQbnyS2FfInnV74LFqvJFRn6RcD6OYt
0dMj0g+zn7AEue2uXdQ4qdvgtVopatzAIrn6RHfag1Bu86cqo1MwUTAdBgNVHQ4E
FgQUl1IxFCvq+Id3O3QqXhBxo8JZ3iowHwYDVR0jBBgwFoAUl1IxFCvq+Id3O3Qq
XhBxo8JZ3iowDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA8PYS
pXD98+OXk5HFiRoeTbJ9k0jhBF4BOoGJUq+PGZoCIQDvMLpNNZYfD1tot1EtlxY6
BzGuFYjV7449HeXsTCkixg==
-----END CERTIFICATE-----
)";

/// Whether a file whose name contains `name` is mapped into this process.
bool mapped(const char* name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

TEST(ServiceEndpoint, LoadsTlsOnlyWhenAConnectionAsksAndThenTrustsTheCaFile)
{
    QTemporaryDir dir;
    const QString caFile = dir.filePath(QStringLiteral("ca.pem"));
    QFile file(caFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kCaPem);
    file.close();
    ASSERT_FALSE(mapped("libqopensslbackend")) << "something before the test loaded Qt's TLS back end";

    const ServiceEndpoint endpoint = ServiceEndpoint::fromSettings(QStringLiteral(" 127.0.0.1:8443 "), caFile);
    const ServiceEndpoint copy = endpoint;
    EXPECT_EQ(copy.url(QStringLiteral("wss"), QStringLiteral("/positions")),
              QUrl(QStringLiteral("wss://127.0.0.1:8443/positions")));
    EXPECT_FALSE(mapped("libqopensslbackend"));

    const auto ca = QSslCertificate::fromData(kCaPem, QSsl::Pem);
    ASSERT_EQ(ca.size(), 1);
    EXPECT_TRUE(copy.sslConfiguration().caCertificates().contains(ca.front()));
    EXPECT_TRUE(mapped("libqopensslbackend"));
    // Every copy shares the one configuration made.
    EXPECT_EQ(&endpoint.sslConfiguration(), &copy.sslConfiguration());
}

TEST(ServiceEndpoint, ACaFileThatCannotBeReadAddsNothing)
{
    const ServiceEndpoint endpoint =
        ServiceEndpoint::fromSettings(QString(), QStringLiteral("/nonexistent/tessel-voice-ca.pem"));
    EXPECT_EQ(endpoint.host(), QString::fromLatin1(ServiceEndpoint::kDefaultHost));
    EXPECT_EQ(endpoint.sslConfiguration().caCertificates(), QSslConfiguration::defaultConfiguration().caCertificates());
}

} // namespace

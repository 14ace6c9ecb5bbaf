#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

namespace tesselvoice {

/// Where the token service and the positions feed live, and which certificates are trusted for it.
/// One setting serves both: a built-in host, or another ("host" or "host:port"; the module entry
/// takes it from TESSELVOICE_SERVICE_HOST), and one extra trusted CA (PEM) beside the system's
/// (TESSELVOICE_CA_FILE). Verification is never turned off.
class ServiceEndpoint {
public:
    static constexpr const char* kDefaultHost = "voice.grimwold.net";

    ServiceEndpoint(QString host, const QSslConfiguration& ssl) : m_host(std::move(host)), m_ssl(ssl) {}

    /// The endpoint of a host setting (blank: the built-in host) and an extra CA file (empty:
    /// none). A CA file that cannot be read or holds no certificate is ignored, so connections
    /// then fail certificate verification with the client's own error text.
    static ServiceEndpoint fromSettings(const QString& hostSetting, const QString& caFile);

    [[nodiscard]] const QString& host() const { return m_host; }
    [[nodiscard]] const QSslConfiguration& sslConfiguration() const { return m_ssl; }
    /// scheme://host/path, with the port only when the host setting names one.
    [[nodiscard]] QUrl url(const QString& scheme, const QString& path) const;

private:
    QString m_host;
    QSslConfiguration m_ssl;
};

} // namespace tesselvoice

#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>

namespace tesselvoice {

/// Where the token service and the positions feed live, and which certificates are trusted for it.
/// One setting serves both: a built-in host, or another ("host" or "host:port"; the module entry
/// takes it from TESSELVOICE_SERVICE_HOST), and one extra trusted CA (PEM) beside the system's
/// (TESSELVOICE_CA_FILE). Verification is never turned off.
class ServiceEndpoint {
public:
    static constexpr const char* kDefaultHost = "voice.grimwold.net";

    ServiceEndpoint(QString host, const QSslConfiguration& ssl)
        : m_host(std::move(host)), m_trust(std::make_shared<Trust>())
    {
        m_trust->ssl = ssl;
    }

    /// The endpoint of a host setting (blank: the built-in host) and an extra CA file (empty:
    /// none). A CA file that cannot be read or holds no certificate is ignored, so connections
    /// then fail certificate verification with the client's own error text. The TLS library and the
    /// file are loaded when the configuration is first asked for, not before: the home screen needs
    /// neither until the player signs in.
    static ServiceEndpoint fromSettings(const QString& hostSetting, const QString& caFile);

    [[nodiscard]] const QString& host() const { return m_host; }
    /// Made on the first call (from any thread), then shared by every copy of this endpoint.
    [[nodiscard]] const QSslConfiguration& sslConfiguration() const;
    /// scheme://host/path, with the port only when the host setting names one.
    [[nodiscard]] QUrl url(const QString& scheme, const QString& path) const;

private:
    ServiceEndpoint() = default;

    struct Trust {
        QString caFile;
        std::once_flag made;
        std::optional<QSslConfiguration> ssl;
    };

    QString m_host;
    std::shared_ptr<Trust> m_trust;
};

} // namespace tesselvoice

/*
 * Turns a host setting into an endpoint, then builds its URLs and, on demand, its TLS
 * configuration. Copies hold one Trust block through a shared pointer, so whichever asks first
 * does the loading for the rest.
 */
#include "app/platform/service_endpoint.h"

#include <QFile>
#include <QSslCertificate>

namespace tesselvoice {

ServiceEndpoint ServiceEndpoint::fromSettings(const QString& hostSetting, const QString& caFile)
{
    QString host = hostSetting.trimmed();
    if (host.isEmpty())
        host = QString::fromLatin1(kDefaultHost);

    ServiceEndpoint endpoint;
    endpoint.m_host = std::move(host);
    endpoint.m_trust = std::make_shared<Trust>();
    endpoint.m_trust->caFile = caFile;
    return endpoint;
}

const QSslConfiguration& ServiceEndpoint::sslConfiguration() const
{
    Trust& trust = *m_trust;
    // Concurrent first callers wait here until the value is set; afterwards it is only read, so no
    // lock is needed.
    std::call_once(trust.made, [&trust] {
        if (trust.ssl)
            return; // given whole
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        if (!trust.caFile.isEmpty()) {
            const auto extra = QSslCertificate::fromPath(trust.caFile, QSsl::Pem);
            if (!extra.isEmpty())
                ssl.addCaCertificates(extra);
        }
        trust.ssl = std::move(ssl);
    });
    // The reference stays valid only while some copy of this endpoint keeps the Trust block alive.
    return *trust.ssl;
}

QUrl ServiceEndpoint::url(const QString& scheme, const QString& path) const
{
    // QUrl parses "host:port" and bracketed IPv6 literals for us.
    QUrl url(scheme + QStringLiteral("://") + m_host);
    url.setPath(path);
    return url;
}

} // namespace tesselvoice

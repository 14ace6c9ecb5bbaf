/*
 * Resolves the host setting and optional CA file once into an endpoint, from which request URLs
 * are then built.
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

    // This is a copy, so certificates added below leave the process-wide default unchanged.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (!caFile.isEmpty()) {
        const auto extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (!extra.isEmpty())
            ssl.addCaCertificates(extra);
    }
    return ServiceEndpoint(std::move(host), ssl);
}

QUrl ServiceEndpoint::url(const QString& scheme, const QString& path) const
{
    // QUrl parses "host:port" and bracketed IPv6 literals for us.
    QUrl url(scheme + QStringLiteral("://") + m_host);
    // Since a host is present, `path` must start with a slash or the URL becomes invalid.
    url.setPath(path);
    return url;
}

} // namespace tesselvoice

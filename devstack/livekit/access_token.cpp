/*
 * Turns a grant into a signed JWT: header and payload become compact JSON, each is
 * base64url-encoded, and the two joined by a dot are signed with HMAC-SHA256. Nothing is kept
 * between calls; the validity window comes from the system clock at minting.
 */
#include "access_token.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QDateTime>

namespace tesselvoice::devstack {

namespace {

QByteArray base64Url(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray jsonBytes(const nlohmann::ordered_json& value)
{
    return QByteArray::fromStdString(value.dump());
}

} // namespace

QByteArray hs256Signature(const QByteArray& data, const QByteArray& key)
{
    // Sized for the largest digest OpenSSL offers; SHA-256 fills 32 bytes, so length cuts off the
    // rest and the encoded signature has 43 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()), digest, &length);
    return base64Url(QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)));
}

QString mintAccessToken(const AccessGrant& grant, const QString& apiKey, const QString& apiSecret)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    nlohmann::ordered_json header{{"alg", "HS256"}, {"typ", "JWT"}};
    nlohmann::ordered_json video{{"room", grant.room.toStdString()},
                                 {"roomJoin", true},
                                 {"canPublish", grant.canPublish},
                                 {"canSubscribe", grant.canSubscribe}};
    // Validity starts ten seconds back, so a server whose clock runs slightly behind accepts a
    // fresh token; a default grant expires 21600 seconds from now.
    nlohmann::ordered_json payload{{"iss", apiKey.toStdString()},
                                   {"sub", grant.identity.toStdString()},
                                   {"nbf", now - 10},
                                   {"exp", now + grant.validFor.count()},
                                   {"video", video}};
    if (!grant.name.isEmpty())
        payload["name"] = grant.name.toStdString();
    // The signature covers these exact encoded bytes, so the token must carry them unchanged.
    const QByteArray signingInput = base64Url(jsonBytes(header)) + '.' + base64Url(jsonBytes(payload));
    return QString::fromLatin1(signingInput + '.' + hs256Signature(signingInput, apiSecret.toUtf8()));
}

} // namespace tesselvoice::devstack

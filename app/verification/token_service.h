#pragma once

// What the program asks of the token service and what each answer means: the code request, and
// the token exchange that gives the address of the media server and an access token.

#include "app/platform/failure.h"
#include "app/platform/service_endpoint.h"
#include "app/verification/token_service_settings.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tesselvoice {

/// Where and with what the voice room is joined.
struct RoomAccess {
    QString serverUrl;
    QString token;
};

/// A successful token exchange: the room access, and the device token the service issued with it
/// (none when it issued none, or an empty one).
struct TokenGrant {
    RoomAccess access;
    std::optional<QString> deviceToken;
};

/// The service refused the device token of a reconnect (401): the token is no good any more.
class DeviceTokenRejected : public AppException {
public:
    DeviceTokenRejected()
        : AppException(QStringLiteral("Thiết bị đã xác minh hết hạn hoặc không còn hợp lệ; hãy gửi mã mới"))
    {
    }
};

class TokenService {
public:
    /// The room every player joins.
    static inline const QString kRoomName = QStringLiteral("gwd-production-main");

    /// Without a network or an endpoint every request fails with "Chưa cấu hình dịch vụ token".
    TokenService(std::shared_ptr<QNetworkAccessManager> network, std::optional<ServiceEndpoint> endpoint,
                 TokenServiceSettings settings = {})
        : m_network(std::move(network)), m_endpoint(std::move(endpoint)), m_settings(settings)
    {
    }

    /// Asks the service to whisper a verification code to the player in the game. Any status but
    /// 200 fails with the service's "error" text, or "Không gửi được mã xác minh".
    QCoro::Task<> requestCode(QString canonicalId) const;

    /// Exchanges a code or a device token for room access. Exactly one of them is sent: a typed
    /// (trimmed, non-empty) code unless `rememberedOnly`, otherwise the device token. Fails with
    /// DeviceTokenRejected on a 401 when `rememberedOnly`, with the service's "error" text or
    /// "Token server HTTP <status>" on any other status but 200, and with the JSON reader's text or
    /// "Token server trả dữ liệu không hợp lệ" when the answer lacks its fields.
    QCoro::Task<TokenGrant> exchangeToken(QString canonicalId, QString code, std::optional<QString> deviceToken,
                                          bool rememberedOnly) const;

private:
    std::shared_ptr<QNetworkAccessManager> m_network;
    std::optional<ServiceEndpoint> m_endpoint;
    TokenServiceSettings m_settings;
};

} // namespace tesselvoice

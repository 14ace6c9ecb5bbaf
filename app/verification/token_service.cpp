#include "app/verification/token_service.h"

#include "app/verification/token_service_client.h"

#include <QNetworkAccessManager>

namespace tesselvoice {
namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

} // namespace

QCoro::Task<> TokenService::requestCode(QString canonicalId) const
{
    if (!m_network || !m_endpoint)
        throw AppException(QStringLiteral("Chưa cấu hình dịch vụ token"));
    // The network stays alive across the wait, whatever happens to this object meanwhile.
    const auto network = m_network;
    TokenServiceClient client(*network, *m_endpoint, m_settings);

    nlohmann::ordered_json body;
    body["identity"] = utf8(canonicalId);
    const TokenServiceAnswer answer = co_await client.post(QStringLiteral("/request-code"), compactJson(body));
    if (answer.status != 200)
        throw AppException(answerErrorMessage(answer.body).value_or(QStringLiteral("Không gửi được mã xác minh")));
}

QCoro::Task<TokenGrant> TokenService::exchangeToken(QString canonicalId, QString code,
                                                    std::optional<QString> deviceToken, bool rememberedOnly) const
{
    if (!m_network || !m_endpoint)
        throw AppException(QStringLiteral("Chưa cấu hình dịch vụ token"));
    const auto network = m_network;
    TokenServiceClient client(*network, *m_endpoint, m_settings);
    const QString trimmedCode = code.trimmed();

    // Exactly one of the code and the device token goes out: a typed code wins on the connect
    // button, the stored token on the reconnect of a verified device.
    nlohmann::ordered_json body;
    body["room"] = utf8(kRoomName);
    body["identity"] = utf8(canonicalId);
    if (!trimmedCode.isEmpty() && !rememberedOnly)
        body["verificationCode"] = utf8(trimmedCode);
    if (deviceToken && (rememberedOnly || trimmedCode.isEmpty()))
        body["deviceToken"] = utf8(*deviceToken);

    const TokenServiceAnswer answer = co_await client.post(QStringLiteral("/token"), compactJson(body));

    if (answer.status != 200) {
        if (rememberedOnly && answer.status == 401)
            throw DeviceTokenRejected();
        throw AppException(answerErrorMessage(answer.body)
                               .value_or(QStringLiteral("Token server HTTP ") + QString::number(answer.status)));
    }

    const auto* data = answer.body.get_ptr<const nlohmann::ordered_json::object_t*>();
    if (!data) {
        // The JSON reader's wording for a value of the wrong type.
        throw ServiceError(QStringLiteral("type must be object, but is ") + QLatin1String(answer.body.type_name()));
    }
    const std::optional<QString> serverUrl = optionalStringMember(*data, "serverUrl");
    const std::optional<QString> token = optionalStringMember(*data, "token");
    if (!serverUrl || !token)
        throw AppException(QStringLiteral("Token server trả dữ liệu không hợp lệ"));

    TokenGrant grant{RoomAccess{*serverUrl, *token}, optionalStringMember(*data, "deviceToken")};
    if (grant.deviceToken && grant.deviceToken->isEmpty())
        grant.deviceToken.reset();
    co_return grant;
}

} // namespace tesselvoice

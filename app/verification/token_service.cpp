// The code request and the token exchange: what the program sends to the token service and what
// each answer means.

#include "app/connection/voice_home_page_state.h"
#include "app/platform/failure.h"
#include "app/verification/token_service_client.h"

#include <QNetworkAccessManager>

namespace tesselvoice {
namespace {

const QString kRoomName = QStringLiteral("gwd-production-main");

TokenServiceClient tokenServiceClient(const VoiceHomePageServices& services, const TokenServiceSettings& settings)
{
    if (!services.network || !services.service)
        throw AppException(QStringLiteral("Token service not configured"));
    return TokenServiceClient(*services.network, *services.service, settings);
}

std::string utf8(const QString& text) { return text.toStdString(); }

} // namespace

QCoro::Task<> VoiceHomePageState::_requestVoiceCode()
{
    auto self = shared_from_this();
    const std::optional<QString> identity = _canonicalOrvaneId(identityController.text());
    if (!identity) {
        setState([&] { statusText = QStringLiteral("Orvane ID phải có dạng 123-456-789"); });
        co_return;
    }
    if (requestingCode)
        co_return;
    setState([&] {
        requestingCode = true;
        statusText = QStringLiteral("Đang gửi mã vào trong game...");
    });

    try {
        nlohmann::ordered_json body;
        body["identity"] = utf8(*identity);
        auto client = tokenServiceClient(m_services, tokenServiceSettings);
        const TokenServiceAnswer answer = co_await client.post(QStringLiteral("/request-code"), compactJson(body));
        if (answer.status != 200)
            throw AppException(answerErrorMessage(answer.body).value_or(QStringLiteral("Không gửi được mã xác minh")));
        if (attached()) {
            setState([&] {
                codeSent = true;
                statusText = QStringLiteral("Đã gửi mã vào whisper trong game");
            });
        }
    } catch (const std::exception& e) {
        if (attached())
            setState([&] { statusText = QStringLiteral("Lỗi gửi mã: ") + errorText(e); });
    }
    if (attached())
        setState([&] { requestingCode = false; });
}

QCoro::Task<VoiceHomePageState::RoomAccess> VoiceHomePageState::_exchangeToken(QString canonicalId, QString code,
                                                                                std::optional<QString> deviceToken,
                                                                                bool rememberedOnly)
{
    auto self = shared_from_this();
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

    auto client = tokenServiceClient(m_services, tokenServiceSettings);
    const TokenServiceAnswer answer = co_await client.post(QStringLiteral("/token"), compactJson(body));

    if (answer.status != 200) {
        if (rememberedOnly && answer.status == 401) {
            co_await _deleteDeviceToken(canonicalId);
            throw AppException(
                QStringLiteral("Thiết bị đã xác minh hết hạn hoặc không còn hợp lệ; hãy gửi mã mới"));
        }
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

    const std::optional<QString> newDeviceToken = optionalStringMember(*data, "deviceToken");
    if (newDeviceToken && !newDeviceToken->isEmpty())
        co_await _saveDeviceToken(canonicalId, *newDeviceToken);

    co_return RoomAccess{*serverUrl, *token};
}

} // namespace tesselvoice

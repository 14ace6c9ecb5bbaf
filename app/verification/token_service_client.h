#pragma once

// The HTTPS side of the token service: one POST of a JSON body per call, and the answer's body
// turned into JSON. The flows that decide what to send and what an answer means are methods of
// TokenService (token_service.h).

#include "app/platform/service_endpoint.h"
#include "app/verification/token_service_settings.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

class QNetworkAccessManager;

namespace tesselvoice {

/// An answer of the token service: its status and its body parsed as JSON.
struct TokenServiceAnswer {
    int status = 0;
    nlohmann::ordered_json body;
};

class TokenServiceClient {
public:
    TokenServiceClient(QNetworkAccessManager& network, ServiceEndpoint endpoint, TokenServiceSettings settings)
        : m_network(network), m_endpoint(std::move(endpoint)), m_settings(settings)
    {
    }

    /// POSTs `body` to https://<service host>`path` with "Content-Type: application/json" and no
    /// cookies, redirects or retries. Throws ServiceError with the HTTP client's text when no
    /// answer comes, and with the decoder's or the JSON parser's text when the body is not
    /// valid text or not JSON, whatever the status.
    QCoro::Task<TokenServiceAnswer> post(QString path, QByteArray body);

private:
    QNetworkAccessManager& m_network;
    ServiceEndpoint m_endpoint;
    TokenServiceSettings m_settings;
};

/// Compact UTF-8 JSON of `value` (members in insertion order, non-ASCII written as it is).
[[nodiscard]] QByteArray compactJson(const nlohmann::ordered_json& value);

/// The "error" member of an error answer, when the body is an object with a string there.
[[nodiscard]] std::optional<QString> answerErrorMessage(const nlohmann::ordered_json& body);

/// A string member that may be absent or null (none then); any other type throws ServiceError
/// with the JSON reader's type error.
[[nodiscard]] std::optional<QString> optionalStringMember(const nlohmann::ordered_json::object_t& object,
                                                          const char* key);

/// The JSON reader's own text for one of its errors, without the "[json.exception...]" tag and
/// without any part of the input it quotes (an answer can carry an access token).
[[nodiscard]] QString jsonErrorText(const nlohmann::ordered_json::exception& e);

} // namespace tesselvoice

#include "app/verification/token_service_client.h"

#include "app/platform/failure.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tesselvoice {
namespace {

// The longest answer body read; a service that sends more is refused, not buffered.
constexpr qint64 kLongestAnswerBody = 1 << 20;

// QNetworkReply reports an answer whose status is not 2xx as an error too; those are answers,
// not transport failures, and are told apart from the rest by their error class.
bool isStatusError(QNetworkReply::NetworkError error, int status)
{
    if (error == QNetworkReply::NoError || error == QNetworkReply::ProtocolInvalidOperationError)
        return true;
    // A 407 from the service itself (no proxy is in the way): Qt files it under proxy errors.
    if (error == QNetworkReply::ProxyAuthenticationRequiredError && status == 407)
        return true;
    // Qt refuses to repeat a POST on a 307 or 308 just as it refuses any other resend.
    if (error == QNetworkReply::ContentReSendError)
        return true;
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

struct MediaType {
    QByteArray essence; // "type/subtype", lower case
    std::optional<QByteArray> charset;
};

MediaType parseMediaType(const QByteArray& header)
{
    MediaType type;
    const QList<QByteArray> parts = header.split(';');
    type.essence = parts.front().trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const qsizetype eq = parts[i].indexOf('=');
        if (eq < 0 || parts[i].left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parts[i].mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.sliced(1, value.size() - 2);
        type.charset = value;
        break;
    }
    return type;
}

enum class Charset { Ascii, Other };

// The charsets we decode by name: what QStringDecoder knows (UTF-8/16/32 in their byte orders,
// ISO-8859-1), and US-ASCII. The decoder's "locale" pseudo-name is not a charset.
std::optional<std::pair<Charset, QStringConverter::Encoding>> knownCharset(const QByteArray& name)
{
    const QByteArray lower = name.toLower();
    if (lower == "us-ascii" || lower == "ascii")
        return std::pair{Charset::Ascii, QStringConverter::Latin1};
    const auto encoding = QStringConverter::encodingForName(name.constData());
    if (!encoding || *encoding == QStringConverter::System)
        return std::nullopt;
    return std::pair{Charset::Other, *encoding};
}

[[noreturn]] void invalidText(const char* charsetName)
{
    throw ServiceError(QStringLiteral("Câu trả lời không phải văn bản %1 hợp lệ").arg(QLatin1String(charsetName)));
}

// The service's own message goes on the one-line status bar: line breaks and other control
// characters become spaces, and an overlong one is cut.
QString oneLine(QString text)
{
    constexpr qsizetype kLongest = 200;
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    if (text.size() > kLongest) {
        text.truncate(kLongest);
        if (text.back().isHighSurrogate())
            text.chop(1);
        text.append(u'…');
    }
    return text;
}

// The body as text: UTF-8 for "application/json" without a charset, the named charset when it is
// one we know, ISO-8859-1 otherwise; bytes not valid in it fail with the decoder's text.
QString decodeAnswerBody(const QByteArray& body, const QByteArray& contentType)
{
    const MediaType type = parseMediaType(contentType);
    if (!type.charset && type.essence == "application/json") {
        QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        QString text = utf8(body);
        if (utf8.hasError())
            invalidText("UTF-8");
        return text;
    }
    const auto charset = type.charset ? knownCharset(*type.charset) : std::nullopt;
    if (!charset)
        return QString::fromLatin1(body);
    if (charset->first == Charset::Ascii) {
        for (const char byte : body) {
            if (static_cast<unsigned char>(byte) >= 0x80)
                invalidText("US-ASCII");
        }
        return QString::fromLatin1(body);
    }
    // Stateless: a sequence cut off at the end of the body counts as invalid, not as pending.
    QStringDecoder decoder(charset->second, QStringConverter::Flag::Stateless);
    QString text = decoder(body);
    if (decoder.hasError())
        invalidText(QStringConverter::nameForEncoding(charset->second));
    return text;
}

// Any JSON value; what is not JSON fails with the parser's text.
nlohmann::ordered_json parseAnswerJson(const QString& text)
{
    try {
        return nlohmann::ordered_json::parse(text.toStdString());
    } catch (const nlohmann::ordered_json::exception& e) {
        throw ServiceError(jsonErrorText(e));
    }
}

// The request body, readable once. QNetworkAccessManager sends a request again when the
// connection closes before any answer comes, POST or not; it can only do so when it can rewind
// the body. This body refuses to rewind, so such a request fails (ContentReSendError) instead of
// reaching the service a second time.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }

    [[nodiscard]] bool isSequential() const override { return true; }
    bool reset() override { return false; }
    [[nodiscard]] qint64 bytesAvailable() const override
    {
        return m_bytes.size() - m_read + QIODevice::bytesAvailable();
    }
    [[nodiscard]] bool atEnd() const override { return m_read >= m_bytes.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min(maxSize, m_bytes.size() - m_read);
        std::memcpy(data, m_bytes.constData() + m_read, static_cast<size_t>(n));
        m_read += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_read = 0;
};

struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

QCoro::Task<TokenServiceAnswer> TokenServiceClient::post(QString path, QByteArray body)
{
    QNetworkRequest request(m_endpoint.url(QStringLiteral("https"), path));
    request.setSslConfiguration(m_endpoint.sslConfiguration());
    request.setRawHeader("Content-Type", "application/json");
    // One request per attempt: a redirect is an answer like any other status. No cookies either
    // way, no cached credentials, no cache.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 only: the rules above (one request, no resend) are the ones checked for it; two
    // small JSON posts gain nothing from HTTP/2.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(static_cast<int>(m_settings.transferTimeout.count()));
    // Streamed from the one-shot body rather than buffered (a buffered copy could be rewound).
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);

    // The flow resumes inside the reply's own finished signal, so the reply (and the body it
    // reads, its child) may only be deleted later, on the loop.
    auto* upload = new OneShotBody(std::move(body));
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network.post(request, upload));
    upload->setParent(reply.get());
    // An overlong answer is cut off as soon as it shows: by its declared length, or by what has
    // come so far. The checks live as long as the reply, not as this frame.
    auto tooLong = std::make_shared<bool>(false);
    QNetworkReply* const rawReply = reply.get();
    const auto checkLength = [rawReply, tooLong](qint64 received) {
        const QVariant declared = rawReply->header(QNetworkRequest::ContentLengthHeader);
        if (!*tooLong && (received > kLongestAnswerBody || declared.toLongLong() > kLongestAnswerBody)) {
            *tooLong = true;
            rawReply->abort();
        }
    };
    QObject::connect(rawReply, &QNetworkReply::metaDataChanged, rawReply, [checkLength] { checkLength(0); });
    QObject::connect(rawReply, &QNetworkReply::downloadProgress, rawReply,
                     [checkLength](qint64 received, qint64) { checkLength(received); });
    co_await reply.get();
    if (*tooLong)
        throw ServiceError(QStringLiteral("Câu trả lời của dịch vụ token lớn hơn 1 MiB"));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() == QNetworkReply::ContentReSendError && !status.isValid()) {
        // The one-shot body refused a resend after the connection closed before any answer;
        // Qt's text for the refusal ("Unknown error") would hide what happened.
        throw ServiceError(QStringLiteral("Connection closed"));
    }
    if (!status.isValid() || !isStatusError(reply->error(), status.toInt()))
        throw ServiceError(reply->errorString());

    const QString text = decodeAnswerBody(reply->readAll(), reply->rawHeader("Content-Type"));
    co_return TokenServiceAnswer{status.toInt(), parseAnswerJson(text)};
}

QByteArray compactJson(const nlohmann::ordered_json& value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<QString> answerErrorMessage(const nlohmann::ordered_json& body)
{
    if (!body.is_object())
        return std::nullopt;
    const auto it = body.find("error");
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return oneLine(QString::fromStdString(it->get_ref<const std::string&>()));
}

std::optional<QString> optionalStringMember(const nlohmann::ordered_json::object_t& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->second.is_null())
        return std::nullopt;
    try {
        return QString::fromStdString(it->second.get<std::string>());
    } catch (const nlohmann::ordered_json::exception& e) {
        throw ServiceError(jsonErrorText(e));
    }
}

QString jsonErrorText(const nlohmann::ordered_json::exception& e)
{
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        const auto tagEnd = text.find("] ");
        if (tagEnd != std::string::npos)
            text.erase(0, tagEnd + 2);
    }
    // The lexer quotes what it read last; that may be part of a token, so it stays out.
    const auto quoted = text.find("; last read: '");
    if (quoted != std::string::npos)
        text.erase(quoted);
    return QString::fromStdString(text);
}

} // namespace tesselvoice

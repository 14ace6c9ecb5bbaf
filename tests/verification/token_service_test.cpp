// The code request and the token exchange against a real local HTTPS server: what goes on the
// wire, and what every kind of answer (or no answer) makes of the status line or the exchange.
#include "app/connection/voice_home_page_state.h"
#include "app/platform/failure.h"
#include "tests/support/flow.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_https_server.h"
#include "tests/support/state_peer.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tesselvoice::test {
namespace {

using ::testing::ElementsAreArray;

using Answer = ScriptedAnswer;

// A transfer time-out counts from the request's start, so it also covers the TLS handshake with the
// server, which runs on the test's own thread. Long enough for that handshake on a machine with
// every core busy (where it has taken well over 300 ms), short enough to keep the test quick.
constexpr std::chrono::milliseconds kShortTransferTimeout{3000};

// The tests compare the status line whole, so these texts must match the state's wording character
// for character. A failed code request shows kCodeFailed followed by the error's own text.
const QString kSentText = QStringLiteral("Đã gửi mã vào whisper trong game");
const QString kCodeFailed = QStringLiteral("Lỗi gửi mã: ");
// What nlohmann's parser says about an empty body.
const QString kEmptyBodyText = QStringLiteral(
    "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
    "'{', or a literal");

// Builds a state with a network and an endpoint but leaves the secure store unset, so a flow that
// reached for the store would fail here instead of quietly touching a real keyring. Settings left
// at their default give the 30000 ms transfer time-out that BothRequestsCarryTheTransferTimeOut
// checks.
std::shared_ptr<VoiceHomePageState> makeState(const ServiceEndpoint& endpoint,
                                              std::shared_ptr<QNetworkAccessManager> network,
                                              TokenServiceSettings settings = {})
{
    VoiceHomePageServices services;
    services.network = std::move(network);
    services.service = endpoint;
    services.tokenService = settings;
    return VoiceHomePageState::create(std::move(services));
}

// Each test gets its own HTTPS server, network manager and state. Tests that need other settings
// or a fresh state dispose the current one and assign a new one to `state`; TearDown then disposes
// whichever is left.
class TokenServiceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // CodeAnswerAfterTearDownChangesNothing has already disposed the state when this runs, so
        // dispose() has to tolerate a second call.
        if (state)
            state->dispose();
    }

    /// Sends the code request for `identity` and waits for the flow to end.
    void requestCode(const QString& identity = QStringLiteral("123-456-789"))
    {
        // The flow takes no identity argument; it reads the text field, so the identity has to be
        // in the controller before the call. Failures of the request end up in statusText() and
        // are not thrown to the caller.
        state->identityController().setText(identity);
        runFlow(state->_requestVoiceCode());
    }

    /// The token exchange's error text, or the empty text when it succeeded.
    QString exchangeError(QString code = QStringLiteral("ABC123"), std::optional<QString> deviceToken = std::nullopt,
                          bool rememberedOnly = false)
    {
        try {
            // `access` is assigned only when the flow returns. After an error it still holds what
            // an earlier call left there, so a test that reads it after several exchanges must
            // reset it first.
            access = runFlow(state->_exchangeToken(QStringLiteral("123-456-789"), std::move(code),
                                                   std::move(deviceToken), rememberedOnly));
            return {};
        } catch (const FlowTimedOut&) {
            // Handlers are tried in order, so this one has to stand before the general one: a wait
            // that ran out must fail the test, not come back as text that looks like the service's
            // error.
            throw;
        } catch (const std::exception& e) {
            return errorText(e);
        }
    }

    // Members are built in this order and destroyed in reverse. The state needs the server's
    // endpoint and the network manager when it is created, so it must be declared after both, and
    // it is gone before the server stops listening.
    ScriptedHttpsServer server;
    std::shared_ptr<QNetworkAccessManager> network = std::make_shared<QNetworkAccessManager>();
    std::shared_ptr<VoiceHomePageState> state = makeState(server.endpoint(), network);
    std::optional<RoomAccess> access;
};

// ---- what goes on the wire ----------------------------------------------------------------

struct Shape {
    // One way of calling the exchange, with the code as typed and the exact bytes expected in the
    // request body.
    const char* name;
    QString code;
    std::optional<QString> deviceToken;
    bool rememberedOnly;
    QByteArray body;
};

TEST_F(TokenServiceTest, TokenRequestBodiesAreCompactJsonInMemberOrder)
{
    const Shape shapes[] = {
        {"typed code, trimmed, case kept", QStringLiteral(" \t aB3 x9\n "), std::nullopt, false,
         R"({"room":"gwd-production-main","identity":"123-456-789","verificationCode":"aB3 x9"})"},
        {"typed code wins over a stored token", QStringLiteral("Qz7"), QStringLiteral("dev-1"), false,
         R"({"room":"gwd-production-main","identity":"123-456-789","verificationCode":"Qz7"})"},
        {"empty code sends the stored token", QStringLiteral("   "), QStringLiteral("dev-1"), false,
         R"({"room":"gwd-production-main","identity":"123-456-789","deviceToken":"dev-1"})"},
        {"verified reconnect ignores a typed code", QStringLiteral("Qz7"), QStringLiteral("dev-1"), true,
         R"({"room":"gwd-production-main","identity":"123-456-789","deviceToken":"dev-1"})"},
        {"escapes and non-ASCII", QStringLiteral("a\"b\\c\x01Đ/"), std::nullopt, false,
         "{\"room\":\"gwd-production-main\",\"identity\":\"123-456-789\",\"verificationCode\":\"a\\\"b\\\\c\\u0001"
         "\xc4\x90/\"}"},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        server.script(Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1"})"));
        EXPECT_EQ(exchangeError(shape.code, shape.deviceToken, shape.rememberedOnly), QString());
        // back() on an empty list is undefined, so the test stops here if nothing arrived.
        ASSERT_FALSE(server.requests().empty());
        const RecordedRequest& request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/token");
        // A byte-for-byte comparison, so added whitespace or another member order fails as well as
        // a wrong value.
        EXPECT_EQ(request.body, shape.body);
    }
    // The server keeps its records across the loop, so the total shows one request per shape and
    // no hidden repeat.
    EXPECT_EQ(server.requests().size(), std::size(shapes));
}

TEST_F(TokenServiceTest, CodeRequestSendsTheCanonicalIdentity)
{
    server.script(Answer::respond(200, "{}"));
    // Nine digits grouped by spaces, with more spaces around them, must reach the service in the
    // dashed form.
    requestCode(QStringLiteral(" 123 456 789 "));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(server.requests()[0].target, "/request-code");
    EXPECT_EQ(server.requests()[0].body, R"({"identity":"123-456-789"})");
}

TEST_F(TokenServiceTest, OnlyTheHeadersQtCannotLeaveOutGoAlongside)
{
    // A cookie set by one answer must not come back on the next request.
    Answer withCookie = Answer::respond(200, "{}");
    // Path=/ makes the cookie valid for every path on this host, so a client that kept it would
    // send it with the /token request below.
    withCookie.extraHeaders = {{"Set-Cookie", "session=abc; Path=/"}};
    server.script(withCookie);
    requestCode();
    server.script(Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1"})"));
    EXPECT_EQ(exchangeError(), QString());

    ASSERT_EQ(server.requests().size(), 2u);
    for (const RecordedRequest& request : server.requests()) {
        SCOPED_TRACE(request.target.toStdString());
        // ElementsAreArray wants the same names in the same order and nothing more, so a header
        // that is added, dropped or moved fails here.
        EXPECT_THAT(request.headerNames(),
                    ElementsAreArray(QList<QByteArray>{"host", "content-type", "content-length", "connection",
                                                       "accept-encoding", "accept-language", "user-agent"}));
        EXPECT_EQ(request.header("content-type"), "application/json");
        // The port belongs in the Host header because the server does not listen on the default
        // HTTPS port.
        EXPECT_EQ(request.header("host"), "127.0.0.1:" + QByteArray::number(server.port()));
    }
    // The header check above shows that the cookie was not sent; this shows that it was not stored
    // either, so no later request through the shared manager can carry it.
    EXPECT_TRUE(network->cookieJar()
                    ->cookiesForUrl(server.endpoint().url(QStringLiteral("https"), QStringLiteral("/")))
                    .isEmpty());
}

// ---- the code request ---------------------------------------------------------------------

struct CodeCase {
    // `statusText` is the full line including the kCodeFailed prefix, and `codeSent` is the flag
    // expected on a state that has made just this one request.
    const char* name;
    Answer answer;
    QString statusText;
    bool codeSent;
};

TEST_F(TokenServiceTest, CodeRequestAnswers)
{
    // A client that followed this would make a second request to /elsewhere, which the request
    // count in the loop would show.
    Answer redirect = Answer::respond(307, "{}");
    redirect.extraHeaders = {{"Location", "/elsewhere"}};
    // The byte e9 is é in ISO-8859-1 but is not valid UTF-8 at this place, so the row passes only
    // if the charset named in the header is used.
    Answer latin1 = Answer::respond(400, "{\"error\":\"caf\xe9\"}", "application/json; charset=ISO-8859-1");

    // Error texts come in two forms. What the service says, or the stock sentence when "error" is
    // absent or not a string, carries "Exception: "; parser and network errors are shown without
    // it. The body is parsed on success too, though any JSON value will do. For "nope-secret" the
    // parser takes n as the start of null and stops at the o, hence column 2. A line break in a
    // message becomes a space, and 300 characters are cut to 200 plus an ellipsis.
    const CodeCase cases[] = {
        {"200 with an empty object", Answer::respond(200, "{}"), kSentText, true},
        {"200 with any JSON value", Answer::respond(200, "\"queued\""), kSentText, true},
        {"200 with an empty body", Answer::respond(200, ""), kCodeFailed + kEmptyBodyText, false},
        {"200 with a body that is not JSON, whose bytes stay out of the text", Answer::respond(200, "nope-secret"),
         kCodeFailed + "parse error at line 1, column 2: syntax error while parsing value - invalid literal", false},
        {"429 with the service's message", Answer::respond(429, R"({"error":"Đợi 30 giây rồi thử lại"})"),
         kCodeFailed + "Exception: Đợi 30 giây rồi thử lại", false},
        {"503 without a message", Answer::respond(503, "{}"), kCodeFailed + "Exception: Không gửi được mã xác minh",
         false},
        {"error that is not a string", Answer::respond(500, R"({"error":{"text":"x"}})"),
         kCodeFailed + "Exception: Không gửi được mã xác minh", false},
        {"error body that is a list", Answer::respond(400, R"(["error"])"),
         kCodeFailed + "Exception: Không gửi được mã xác minh", false},
        {"error body that is not JSON", Answer::respond(502, "<html>Bad gateway</html>", "text/html"),
         kCodeFailed + "parse error at line 1, column 1: syntax error while parsing value - invalid literal", false},
        {"a message over several lines is shown on one", Answer::respond(400, R"({"error":"dòng một\ndòng hai"})"),
         kCodeFailed + "Exception: dòng một dòng hai", false},
        {"an overlong message is cut", Answer::respond(400, R"({"error":")" + QByteArray(300, 'x') + R"("})"),
         kCodeFailed + "Exception: " + QString(200, u'x') + u'…', false},
        {"a message in the named charset", latin1, kCodeFailed + "Exception: café", false},
        {"a redirect is not followed", redirect, kCodeFailed + "Exception: Không gửi được mã xác minh", false},
        {"closed without an answer", Answer::closeWithoutAnswer(), kCodeFailed + "Connection closed", false},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // codeSent() stays true once a request has succeeded, so a state reused from an earlier
        // row would spoil the rows that expect false.
        state->dispose();
        state = makeState(server.endpoint(), network);
        // The server outlives the states and keeps counting, so each row measures from its own
        // starting point.
        const size_t before = server.requests().size();
        server.script(c.answer);
        requestCode();
        EXPECT_EQ(state->statusText(), c.statusText);
        EXPECT_EQ(state->codeSent(), c.codeSent);
        EXPECT_FALSE(state->requestingCode());
        EXPECT_EQ(server.requests().size(), before + 1) << "one request, no retry";
    }
}

TEST_F(TokenServiceTest, CodeSentStaysTrueAfterALaterFailure)
{
    server.script(Answer::respond(200, "{}"));
    requestCode();
    // The same state makes both requests: the second one replaces the status line but leaves the
    // flag from the first.
    server.script(Answer::respond(429, R"({"error":"slow"})"));
    requestCode();
    EXPECT_EQ(state->statusText(), kCodeFailed + "Exception: slow");
    EXPECT_TRUE(state->codeSent());
}

TEST_F(TokenServiceTest, CodeRequestWithAnInvalidIdSendsNothing)
{
    // Eight digits, ten digits and no text at all: the lengths on either side of the nine that are
    // required, and the empty field.
    for (const QString& id : {QStringLiteral("12345678"), QStringLiteral("1234567890"), QString()}) {
        // All rounds expect the same message, so the status is put back first; otherwise the text
        // left by the previous round would satisfy the check.
        StatePeer::setState(*state, [](StatePeer::Fields& s) { s.statusText = QStringLiteral("Chưa kết nối"); });
        requestCode(id);
        EXPECT_EQ(state->statusText(), QStringLiteral("Orvane ID phải có dạng 123-456-789"));
        EXPECT_FALSE(state->requestingCode());
    }
    // Checked after the loop, so it covers all the ids: they are turned down before anything goes
    // on the wire.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TokenServiceTest, SecondPressWhileARequestIsInFlightDoesNothing)
{
    state->dispose();
    // The default time-out would hold this test for 30 seconds, since only the time-out ends the
    // first request.
    state = makeState(server.endpoint(), network, TokenServiceSettings{kShortTransferTimeout});
    server.script(Answer::neverAnswer());
    state->identityController().setText(QStringLiteral("123456789"));
    // A QCoro task starts running at the call and goes on until it first has to wait, so the flow
    // is already under way while the task is held here unfinished.
    auto first = state->_requestVoiceCode();
    // The server shares this thread, so the request can arrive only while the event loop turns.
    // Waiting for it makes sure that the second press meets a request that is really in flight.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    EXPECT_TRUE(state->requestingCode());
    EXPECT_EQ(state->statusText(), QStringLiteral("Đang gửi mã vào trong game..."));

    runFlow(state->_requestVoiceCode()); // returns at once: the first one holds the flag
    // The second call must not clear the flag on its way out, because the flag belongs to the
    // first request, which is still running.
    EXPECT_TRUE(state->requestingCode());

    // The server never answers; the transfer time-out ends the request with the client's error.
    runFlow(std::move(first));
    // The time-out's text comes from the network client, so it follows the prefix without
    // "Exception: ".
    EXPECT_EQ(state->statusText(), kCodeFailed + "Operation canceled");
    EXPECT_FALSE(state->requestingCode());
    // Still one request after both presses, so the second was dropped and not queued behind the
    // first.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TokenServiceTest, CodeAnswerAfterTearDownChangesNothing)
{
    server.script(Answer::respond(200, "{}"));
    state->identityController().setText(QStringLiteral("123-456-789"));
    // The call itself sets the flag and the progress text before it waits for the network.
    // dispose() then comes before the event loop has had a chance to deliver an answer.
    auto flow = state->_requestVoiceCode();
    state->dispose();
    runFlow(std::move(flow));
    // Disposing the state does not call the request back: the server still receives it and answers
    // 200, and it is the flow that must leave the state alone afterwards.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(state->statusText(), QStringLiteral("Đang gửi mã vào trong game..."));
    EXPECT_FALSE(state->codeSent());
    EXPECT_TRUE(state->requestingCode()) << "the flag is left alone once the page is gone";
}

// ---- the token exchange -------------------------------------------------------------------

struct ExchangeCase {
    // `error` also decides whether room access is expected, so one field describes both outcomes.
    const char* name;
    Answer answer;
    QString error; // empty: the exchange gives the room access
};

TEST_F(TokenServiceTest, TokenExchangeAnswers)
{
    // A member of the wrong type is reported by type, and before any check for absence:
    // {"token":true} also lacks serverUrl, yet the text names the boolean. Null counts as absent.
    // That is an error for token and serverUrl and harmless for deviceToken, while empty strings
    // are accepted for all three. The cut-off body is 56 characters long, so the parser reports
    // column 57, one past its end, and its text must not quote what it had read.
    const ExchangeCase cases[] = {
        {"503 without a message", Answer::respond(503, "{}"), "Exception: Token server HTTP 503"},
        {"503 with the service's message", Answer::respond(503, R"({"error":"Bảo trì"})"), "Exception: Bảo trì"},
        {"400 whose error is not a string", Answer::respond(400, R"({"error":42})"),
         "Exception: Token server HTTP 400"},
        {"401 on the connect button, with a message", Answer::respond(401, R"({"error":"Mã sai"})"),
         "Exception: Mã sai"},
        {"401 on the connect button, without one", Answer::respond(401, "{}"), "Exception: Token server HTTP 401"},
        {"error body that is not JSON", Answer::respond(500, ""), kEmptyBodyText},
        {"200 with an empty body", Answer::respond(200, ""), kEmptyBodyText},
        {"200 with a list", Answer::respond(200, "[]"), "type must be object, but is array"},
        {"200 with a text", Answer::respond(200, "\"x\""), "type must be object, but is string"},
        {"200 without token", Answer::respond(200, R"({"serverUrl":"wss://media.test"})"),
         "Exception: Token server trả dữ liệu không hợp lệ"},
        {"200 with a null serverUrl", Answer::respond(200, R"({"serverUrl":null,"token":"access-1"})"),
         "Exception: Token server trả dữ liệu không hợp lệ"},
        {"200 with a number for serverUrl", Answer::respond(200, R"({"serverUrl":5,"token":"access-1"})"),
         "type must be string, but is number"},
        {"token's type is checked before anything is missing", Answer::respond(200, R"({"token":true})"),
         "type must be string, but is boolean"},
        {"200 with a deviceToken of the wrong type",
         Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1","deviceToken":["d"]})"),
         "type must be string, but is array"},
        {"a cut-off answer keeps the access token out of the text",
         Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1-secret)"),
         "parse error at line 1, column 57: syntax error while parsing value - invalid string: missing closing quote"},
        {"empty strings pass", Answer::respond(200, R"({"serverUrl":"","token":""})"), {}},
        {"an empty deviceToken stores nothing; other members are ignored",
         Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1","deviceToken":"","x":{}})"),
         {}},
        {"a null deviceToken",
         Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1",)"
                              R"("deviceToken":null})"),
         {}},
        {"closed without an answer", Answer::closeWithoutAnswer(), "Connection closed"},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.requests().size();
        server.script(c.answer);
        // Without this, the access from the rows that succeed would still be there in the last
        // row, which expects none.
        access.reset();
        // No secure store is configured: an exchange that tried to store or forget a device
        // token would fail here with the store missing.
        EXPECT_EQ(exchangeError(QStringLiteral("ABC123")), c.error);
        // An error must leave no access behind, and a success must deliver it even when both
        // strings are empty.
        EXPECT_EQ(access.has_value(), c.error.isEmpty());
        EXPECT_EQ(server.requests().size(), before + 1) << "one request, no retry";
    }
}

TEST_F(TokenServiceTest, EveryErrorStatusIsAnAnswerLikeAnyOther)
{
    // Qt files some statuses under errors of their own (401 as an authentication error, 407 as a
    // proxy's); the service's answer is read the same way for each. (A 304 carries no body.)
    for (const int status : {300, 400, 401, 403, 404, 405, 406, 407, 408, 409, 410, 413,
                             416, 418, 429, 451, 500, 501, 502, 503, 504, 505, 599}) {
        SCOPED_TRACE(status);
        // Each status is tried twice, once with a message and once without. The second answer must
        // fall back to the number, so a 404 reads "Token server HTTP 404".
        server.script(Answer::respond(status, R"({"error":"svc"})"));
        EXPECT_EQ(exchangeError(), QStringLiteral("Exception: svc"));
        server.script(Answer::respond(status, "{}"));
        EXPECT_EQ(exchangeError(), QStringLiteral("Exception: Token server HTTP %1").arg(status));
    }
}

TEST_F(TokenServiceTest, AnAnswerBodyOverOneMebibyteIsRefused)
{
    constexpr qsizetype kMebibyte = 1 << 20;
    const QByteArray head = R"({"error":")";
    const QByteArray tail = R"("})";
    // Filled up to exactly the limit: 1048576 bytes less 10 for the head and 2 for the tail leaves
    // 1048564 x's.
    const QByteArray fits = head + QByteArray(kMebibyte - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(fits.size(), kMebibyte);

    server.script(Answer::respond(503, fits));
    // The body is valid JSON with an "error" text, so getting the shortened message back proves
    // that it was read to the end and parsed.
    EXPECT_EQ(exchangeError(), QStringLiteral("Exception: ") + QString(200, u'x') + u'…') << "1 MiB is read";

    // One space after the closing brace keeps the JSON valid, so the size is the only reason left
    // to refuse it.
    server.script(Answer::respond(503, fits + ' '));
    EXPECT_EQ(exchangeError(), QStringLiteral("Câu trả lời của dịch vụ token lớn hơn 1 MiB"));
    // The limit must hold for a success status as well. The refusal has the same text, which shows
    // that size is judged before the content.
    server.script(Answer::respond(200, fits + ' '));
    EXPECT_EQ(exchangeError(), QStringLiteral("Câu trả lời của dịch vụ token lớn hơn 1 MiB"));
    EXPECT_FALSE(access.has_value());

    // Without a declared length, by what arrives.
    Answer chunked = Answer::respond(503, fits);
    // Chunked transfer carries no Content-Length, so the limit has to be applied to the bytes as
    // they come in. A body of exactly 1 MiB must still pass this way.
    chunked.chunked = true;
    server.script(chunked);
    EXPECT_EQ(exchangeError(), QStringLiteral("Exception: ") + QString(200, u'x') + u'…');
    // The padding is whitespace again, now 4 MiB beyond the limit, so the JSON would parse if the
    // body were read whole.
    chunked.body = fits + QByteArray(4 * kMebibyte, ' ');
    server.script(chunked);
    EXPECT_EQ(exchangeError(), QStringLiteral("Câu trả lời của dịch vụ token lớn hơn 1 MiB"));
}

TEST_F(TokenServiceTest, TokenExchangeGivesServerAndToken)
{
    // The members come in the opposite order from the other tests and the URL has a port: members
    // are found by name, and the URL is handed on as it stands.
    server.script(Answer::respond(200, R"({"token":"access-1","serverUrl":"wss://media.test:7880"})"));
    EXPECT_EQ(exchangeError(), QString());
    ASSERT_TRUE(access);
    EXPECT_EQ(access->serverUrl, QStringLiteral("wss://media.test:7880"));
    EXPECT_EQ(access->token, QStringLiteral("access-1"));
    // Room access alone does not make the device verified; this answer issued no device token.
    EXPECT_FALSE(state->hasVerifiedDevice());
}

TEST_F(TokenServiceTest, TheServiceHandsBackTheIssuedDeviceTokenAndStoresNothing)
{
    // The unit alone, with no store anywhere: storing is the state's business.
    const TokenService service(network, server.endpoint());
    // The first of each pair is spliced into the answer as raw JSON. An empty, a null and an
    // absent deviceToken must all come out as no token, so the caller has a single case to test
    // for.
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {R"("deviceToken":"dev-9")", QStringLiteral("dev-9")},
        {R"("deviceToken":"")", std::nullopt},
        {R"("deviceToken":null)", std::nullopt},
        {R"("other":1)", std::nullopt},
    };
    for (const auto& [member, expected] : cases) {
        server.script(Answer::respond(200, QByteArray(R"({"serverUrl":"wss://media.test","token":"access-1",)") +
                                               member + "}"));
        const TokenGrant grant = runFlow(service.exchangeToken(QStringLiteral("123-456-789"), QStringLiteral("ABC123"),
                                                               std::nullopt, false));
        EXPECT_EQ(grant.access.token, QStringLiteral("access-1")) << member;
        EXPECT_EQ(grant.deviceToken, expected) << member;
    }
    server.script(Answer::respond(401, "{}"));
    // With the last argument true, a 401 has a type of its own, so the caller can tell a refused
    // device token from other failures. With false, the same status gives the ordinary error seen
    // in TokenExchangeAnswers.
    EXPECT_THROW(runFlow(service.exchangeToken(QStringLiteral("123-456-789"), QString(), QStringLiteral("dev-9"),
                                               true)),
                 DeviceTokenRejected);

    // There is neither a network manager nor an endpoint here, so the service has to notice that
    // it has no host before it tries to send.
    const TokenService unconfigured(nullptr, std::nullopt);
    try {
        runFlow(unconfigured.requestCode(QStringLiteral("123-456-789")));
        // Without this line a call that returned normally would skip the handler and the test
        // would pass.
        ADD_FAILURE() << "a service with no host went ahead";
    } catch (const AppException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Exception: Chưa cấu hình dịch vụ token"));
    }
}

// The real network access manager; it only notes each request it is handed.
class RecordingNetwork : public QNetworkAccessManager {
public:
    // In the order in which they were handed over, each with the attributes and time-out it had at
    // that moment.
    QList<QNetworkRequest> requests;

protected:
    // QNetworkAccessManager sends its get and post calls through this virtual method, so
    // overriding it sees each request as the service prepared it. The time-out is a client-side
    // setting that the server could not report.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* body) override
    {
        requests << request;
        // Passing the call on keeps the exchange real: the scripted server still has to answer.
        return QNetworkAccessManager::createRequest(op, request, body);
    }
};

TEST_F(TokenServiceTest, BothRequestsCarryTheTransferTimeOut)
{
    // The empty value stands for a state made without settings, which must give 30000. The other
    // value differs from that default, so a time-out that ignored the settings would fail.
    for (const std::optional<std::chrono::milliseconds> timeout :
         {std::optional<std::chrono::milliseconds>{}, std::optional(std::chrono::milliseconds(4500))}) {
        // A new recorder for each round keeps the count at two, one for the code request and one
        // for the exchange.
        auto recording = std::make_shared<RecordingNetwork>();
        state->dispose();
        state = timeout ? makeState(server.endpoint(), recording, TokenServiceSettings{*timeout})
                        : makeState(server.endpoint(), recording);
        server.script(Answer::respond(200, "{}"));
        requestCode();
        server.script(Answer::respond(200, R"({"serverUrl":"wss://media.test","token":"access-1"})"));
        EXPECT_EQ(exchangeError(), QString());
        // With nothing recorded, the loop below would check nothing and still pass, so the count
        // comes first.
        ASSERT_EQ(recording->requests.size(), 2);
        for (const QNetworkRequest& request : recording->requests)
            EXPECT_EQ(request.transferTimeout(), timeout ? 4500 : 30000) << request.url().path().toStdString();
    }
}

TEST_F(TokenServiceTest, ServerThatNeverAnswersEndsAtTheTransferTimeOut)
{
    state->dispose();
    // The short time-out bounds how long this test runs, as nothing else ends the exchange.
    state = makeState(server.endpoint(), network, TokenServiceSettings{kShortTransferTimeout});
    server.script(Answer::neverAnswer());
    EXPECT_EQ(exchangeError(), QStringLiteral("Operation canceled"));
    // The request did arrive, so the time ran out while waiting for the answer and not during the
    // TLS handshake.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TokenServiceTls, SelfSignedServerIsRefusedWithTheClientsText)
{
    ScriptedHttpsServer stranger(TestCa::ServerCertificate::SelfSigned);
    auto network = std::make_shared<QNetworkAccessManager>();
    // The client trusts the test CA, but this server's certificate is not signed by it.
    auto state = makeState(stranger.endpoint(), network);
    state->identityController().setText(QStringLiteral("123-456-789"));
    runFlow(state->_requestVoiceCode());
    // A handshake failure is passed on in the network client's own words, so this comparison
    // depends on Qt's text for it.
    EXPECT_EQ(state->statusText(),
              kCodeFailed + QStringLiteral("SSL handshake failed: The certificate is self-signed, and untrusted"));
    // The handshake fails before any HTTP is sent, so the identity does not leave the client.
    EXPECT_TRUE(stranger.requests().empty());
    state->dispose();
}

TEST(TokenServiceTls, ACertificateForAnotherNameIsRefusedBeforeAnyRequest)
{
    // Signed by the CA the client trusts, but for a name other than the one it connects to.
    ScriptedHttpsServer elsewhere(TestCa::ServerCertificate::SignedForAnotherName);
    auto state = makeState(elsewhere.endpoint(), std::make_shared<QNetworkAccessManager>());
    state->identityController().setText(QStringLiteral("123-456-789"));
    runFlow(state->_requestVoiceCode());
    EXPECT_EQ(state->statusText(),
              kCodeFailed + QStringLiteral("SSL handshake failed: The host name did not match any of the valid hosts "
                                           "for this certificate"));
    EXPECT_FALSE(state->codeSent());
    // As with the self-signed server, the refusal has to come before the request and not after it.
    EXPECT_TRUE(elsewhere.requests().empty());
    state->dispose();
}

TEST(TokenServiceTls, EndpointFromTheSettingsTrustsTheCaFile)
{
    ScriptedHttpsServer server;
    // The spaces around the address stand for a setting typed carelessly; they must be trimmed, or
    // the connection below could not be made. The CA comes from a file path here, and not from the
    // ready-made endpoint the other tests use.
    const ServiceEndpoint endpoint =
        ServiceEndpoint::fromSettings(QStringLiteral(" 127.0.0.1:%1 ").arg(server.port()), TestCa::instance().caFile());

    auto state = makeState(endpoint, std::make_shared<QNetworkAccessManager>());
    state->identityController().setText(QStringLiteral("123-456-789"));
    server.script(Answer::respond(200, "{}"));
    runFlow(state->_requestVoiceCode());
    // Success needs both halves: the address parsed into host and port, and the CA file loaded,
    // since the server's certificate is signed by that CA.
    EXPECT_EQ(state->statusText(), kSentText);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("host"), "127.0.0.1:" + QByteArray::number(server.port()));
    state->dispose();
}

TEST(TokenServiceTls, UnreachableServiceFailsWithTheClientsText)
{
    quint16 port = 0;
    {
        // This server lives only to obtain a port number. At the closing brace it is destroyed and
        // stops listening, so the connection below finds nobody there.
        ScriptedHttpsServer gone;
        port = gone.port();
    }
    auto state = makeState(TestCa::instance().serviceEndpoint(port), std::make_shared<QNetworkAccessManager>());
    state->identityController().setText(QStringLiteral("123-456-789"));
    runFlow(state->_requestVoiceCode());
    // The client's own text again, different from the "Connection closed" of a server that accepts
    // the connection and then hangs up.
    EXPECT_EQ(state->statusText(), kCodeFailed + QStringLiteral("Connection refused"));
    state->dispose();
}

// ---- reading the answer's body ------------------------------------------------------------

struct CharsetCase {
    // Without a contentType the answer goes out with no such header. `statusText` leaves out the
    // kCodeFailed prefix, which the loop adds, unlike in CodeCase.
    const char* name;
    std::optional<QByteArray> contentType;
    QByteArray body;
    QString statusText;
};

TEST_F(TokenServiceTest, AnswerBodiesAreReadInTheirCharset)
{
    // The bytes c3 a9 are é in UTF-8. Read as ISO-8859-1 they are the two characters Ã and ©, so
    // the expected text shows which decoder was used.
    const QByteArray utf8Cafe = "{\"error\":\"caf\xc3\xa9\"}";
    // The text has 16 UTF-16 units: 10 up to the opening quote of the value, 4 for café and 2 to
    // close. That makes 32 bytes without the terminator. The length must be given because every
    // other byte of the ASCII part is zero and would end a C string. fromRawData does not copy,
    // which is fine for a literal that lives as long as the program.
    const QByteArray utf16le = QByteArray::fromRawData(reinterpret_cast<const char*>(u"{\"error\":\"café\"}"), 2 * 16);
    // An unknown charset name falls back to ISO-8859-1, but a known one whose bytes do not fit is
    // an error. In the two broken UTF-8 rows the JSON is complete before the bad byte, ff in one
    // and a lone lead byte c3 in the other, so the text must name the encoding and not a parse
    // error.
    const CharsetCase cases[] = {
        {"application/json without a charset is UTF-8", "application/json", utf8Cafe, "Exception: café"},
        {"the media type is not case-sensitive", "Application/JSON", utf8Cafe, "Exception: café"},
        {"a named charset", "application/json; charset=utf-8", utf8Cafe, "Exception: café"},
        {"a quoted charset", "application/json; charset=\"UTF-16LE\"", utf16le, "Exception: café"},
        {"another type without a charset is ISO-8859-1", "text/plain", utf8Cafe, "Exception: cafÃ©"},
        {"no content type is ISO-8859-1", std::nullopt, utf8Cafe, "Exception: cafÃ©"},
        {"an unknown charset is ISO-8859-1", "application/json; charset=x-klingon", utf8Cafe, "Exception: cafÃ©"},
        {"invalid UTF-8 fails before the JSON is read", "application/json", "{\"error\":\"x\"}\xff",
         "Câu trả lời không phải văn bản UTF-8 hợp lệ"},
        {"UTF-8 cut off at the end", "application/json; charset=utf-8", "{\"error\":\"x\"}\xc3",
         "Câu trả lời không phải văn bản UTF-8 hợp lệ"},
        {"US-ASCII with a byte above 127", "application/json; charset=us-ascii", "{\"error\":\"caf\xe9\"}",
         "Câu trả lời không phải văn bản US-ASCII hợp lệ"},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.script(Answer::respond(400, c.body, c.contentType));
        // One state serves all rows. Each request first puts the progress text in the status line,
        // so a row cannot pass on an equal text left by the row before it.
        requestCode();
        EXPECT_EQ(state->statusText(), kCodeFailed + c.statusText);
    }
}

} // namespace
} // namespace tesselvoice::test

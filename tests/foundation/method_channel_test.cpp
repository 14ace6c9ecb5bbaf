/*
 * The tests pass method calls and raw bytes between the two sides of an in-process messenger and
 * check the answer, the side that receives it and the moment it arrives. A send only queues its
 * message, so each test has to turn the event loop before it looks at a result, through runFlow,
 * waitUntil or drainEvents. The exception is deliverQueuedToHost, which empties the queue towards
 * the host at once. Tests of malformed data bypass the channel on one side and write bytes to the
 * messenger directly, under the same channel name.
 */
#include "engine/method_channel.h"
#include "engine/standard_codec.h"
#include "tests/support/flow.h"

#include <gtest/gtest.h>

using namespace tesselvoice::engine;
using namespace tesselvoice::test;

namespace {

struct ChannelPair {
    // Declared before the channels because both are built from its sides. Members are destroyed in
    // reverse order, so the channels also go first.
    Messenger messenger;
    // Both ends use the same name; a message reaches only the handler set under the name it was
    // sent with.
    MethodChannel host{messenger.hostSide(), QStringLiteral("tesselvoice/windows_hotkey")};
    MethodChannel module{messenger.moduleSide(), QStringLiteral("tesselvoice/windows_hotkey")};
};

TEST(MethodChannel, AnswersEachOfTheThreeWays)
{
    ChannelPair pair;
    // "register" echoes one entry of its arguments, so a single call shows that a map survives the
    // way out and a value the way back: {"keyCode": "keyG"} returns as "keyG".
    pair.host.setMethodCallHandler([](const MethodCall& call, MethodChannel::Reply reply) {
        if (call.method == "register")
            reply(MethodResult::success(call.arguments["keyCode"]));
        else if (call.method == "fail")
            reply(MethodResult::error("unsupported_key", "This key is not supported on Windows yet"));
        else
            reply(MethodResult::notImplemented());
    });

    const auto ok = runFlow(pair.module.call("register", EncodableMap{{"keyCode", "keyG"}}));
    EXPECT_EQ(ok.kind, MethodResult::Kind::Success);
    EXPECT_EQ(ok.value, EncodableValue("keyG"));

    const auto failed = runFlow(pair.module.call("fail"));
    EXPECT_EQ(failed.kind, MethodResult::Kind::Error);
    EXPECT_EQ(failed.errorCode, "unsupported_key");
    EXPECT_EQ(failed.errorMessage, "This key is not supported on Windows yet");

    EXPECT_EQ(runFlow(pair.module.call("other")).kind, MethodResult::Kind::NotImplemented);
}

TEST(MethodChannel, DeliversOnTheEventLoopNotInsideTheSend)
{
    ChannelPair pair;
    int calls = 0;
    pair.module.setMethodCallHandler([&](const MethodCall&, MethodChannel::Reply reply) {
        ++calls;
        reply(MethodResult::success());
    });
    bool answered = false;
    pair.host.invokeMethod("hotkeyPressed", {}, [&](MethodResult) { answered = true; });
    // Checked before the loop turns: had the send run the handler directly, the count would
    // already be 1.
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_EQ(calls, 1);
}

TEST(MethodChannel, NoHandlerIsNotImplemented)
{
    ChannelPair pair;
    // The caller still gets an answer when nobody listens, so a flow waiting on the call ends
    // instead of hanging.
    EXPECT_EQ(runFlow(pair.module.call("register")).kind, MethodResult::Kind::NotImplemented);
}

TEST(MethodChannel, HandlerSeesOnlyItsOwnSide)
{
    // A handler on the module side does not answer the module's own calls.
    ChannelPair pair;
    pair.module.setMethodCallHandler([](const MethodCall&, MethodChannel::Reply reply) {
        reply(MethodResult::success("wrong side"));
    });
    // The call goes to the host side, where no handler is set. If it looped back, the result would
    // be a Success holding "wrong side".
    EXPECT_EQ(runFlow(pair.module.call("register")).kind, MethodResult::Kind::NotImplemented);
}

TEST(MethodChannel, MalformedMessageIsRefusedWithAnError)
{
    Messenger messenger;
    MethodChannel host(messenger.hostSide(), "c");
    bool handled = false;
    host.setMethodCallHandler([&](const MethodCall&, MethodChannel::Reply reply) {
        handled = true;
        reply(MethodResult::success());
    });
    QByteArray answer;
    bool answered = false;
    // Tag 7 announces a text and the next byte gives its size as 9, but the message ends there.
    // The bytes go through the raw messenger because a channel would encode a well-formed call.
    messenger.moduleSide().send("c", QByteArray("\x07\x09", 2), [&](const QByteArray& a) {
        answer = a;
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_FALSE(handled);
    // The refusal is an ordinary encoded answer, so a caller decodes it the same way as one given
    // by a handler.
    const MethodResult result = StandardMethodCodec::decodeResult(answer);
    EXPECT_EQ(result.kind, MethodResult::Kind::Error);
    EXPECT_EQ(result.errorCode, "malformed_message");
    EXPECT_FALSE(result.errorMessage.isEmpty()) << "the codec says what is wrong";
}

TEST(MethodChannel, AMalformedAnswerReachesTheCallerAsAnError)
{
    Messenger messenger;
    messenger.hostSide().setMessageHandler("c", [](const QByteArray&, const BinaryMessenger::BinaryReply& reply) {
        // The explicit length matters: the array starts with a zero byte, and without the length
        // it would be read as an empty C string. Zero opens a success answer, and 0x63 is a tag
        // the codec does not know, so decoding fails on the caller's side.
        reply(QByteArray("\x00\x63", 2));
    });
    MethodChannel module(messenger.moduleSide(), "c");
    const MethodResult result = runFlow(module.call("x"));
    EXPECT_EQ(result.kind, MethodResult::Kind::Error);
    EXPECT_EQ(result.errorCode, "malformed_message");
}

TEST(MethodChannel, QueuedMessagesToTheHostCanBeDeliveredAheadOfTheLoop)
{
    Messenger messenger;
    QStringList host;
    QStringList module;
    // Neither handler replies. The sends below pass no callback, so nothing waits for an answer.
    messenger.hostSide().setMessageHandler("c", [&](const QByteArray& m, const BinaryMessenger::BinaryReply&) {
        host << QString::fromLatin1(m);
    });
    messenger.moduleSide().setMessageHandler("c", [&](const QByteArray& m, const BinaryMessenger::BinaryReply&) {
        module << QString::fromLatin1(m);
    });
    messenger.moduleSide().send("c", "one");
    messenger.moduleSide().send("c", "two");
    messenger.hostSide().send("c", "to the module");
    // Runs the host's handler before returning, with no turn of the loop. The message to the
    // module was queued as well and has to stay there.
    messenger.deliverQueuedToHost();
    EXPECT_EQ(host, (QStringList{"one", "two"})) << "at once, in order";
    EXPECT_TRUE(module.isEmpty()) << "only what goes to the host";

    messenger.moduleSide().send("c", "three");
    EXPECT_EQ(host.size(), 2) << "a later send is still delivered on the loop";
    // The loop now delivers "three" and the module's message. A second delivery of "one" or "two"
    // would lengthen the host's list.
    drainEvents();
    EXPECT_EQ(host, (QStringList{"one", "two", "three"})) << "each once";
    EXPECT_EQ(module, QStringList{"to the module"});
}

TEST(MethodChannel, AnswersQueuedWhenTheMessengerGoesAreDropped)
{
    // Held by pointer so that it can be destroyed in mid-test while the channel made from it still
    // exists.
    auto messenger = std::make_unique<Messenger>();
    MethodChannel host(messenger->hostSide(), "c");
    bool answered = false;
    host.invokeMethod("x", {}, [&](MethodResult) { answered = true; });
    messenger.reset();
    // Gives anything left in the queue its chance to run. A surviving answer would set the flag
    // here.
    drainEvents();
    EXPECT_FALSE(answered);
}

} // namespace

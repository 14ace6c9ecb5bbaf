// The plain-C++ codec of the Windows host against the engine's own codec: the same bytes for the
// same values, and the same verdict and value for any message, well-formed or not.
#include "engine/standard_codec.h"
#include "host/common/channel_codec.h"
#include "tests/foundation/allocation_tally.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

#include <random>

namespace {

namespace engine = tesselvoice::engine;
namespace host = tesselvoice::host;

engine::EncodableValue toEngine(const host::ChannelValue& value)
{
    return std::visit(
        [](const auto& v) -> engine::EncodableValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<V, std::string>) {
                // QString::fromUtf8 would drop a U+FEFF at the start.
                QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
                return QString(utf8.decode(QByteArrayView(v.data(), static_cast<qsizetype>(v.size()))));
            } else if constexpr (std::is_same_v<V, host::ChannelList>) {
                engine::EncodableList list;
                for (const auto& item : v)
                    list.push_back(toEngine(item));
                return list;
            } else if constexpr (std::is_same_v<V, host::ChannelMap>) {
                engine::EncodableMap map;
                for (const auto& [key, item] : v)
                    map.emplace_back(toEngine(key), toEngine(item));
                return map;
            } else {
                return v;
            }
        },
        value.variant());
}

QByteArray toQt(const host::Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

host::ChannelValue deep(int depth)
{
    host::ChannelValue value = "bottom";
    for (int i = 0; i < depth; ++i)
        value = host::ChannelList{value};
    return value;
}

std::vector<host::ChannelValue> values()
{
    return {
        host::ChannelValue(),
        true,
        false,
        0,
        std::int64_t{-1},
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        0.0,
        -0.0,
        3.25,
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(),
        "",
        "keyG",
        "Lỗi kết nối: 🎙",
        "\xEF\xBB\xBFname", // U+FEFF first: part of the text
        std::string(253, 'a'),
        std::string(254, 'b'),
        std::string(65535, 'c'),
        std::string(65536, 'd'),
        host::ChannelList{},
        host::ChannelList{host::ChannelValue(), 1, "two", host::ChannelList{3.5}},
        host::ChannelMap{},
        host::ChannelMap{{"keyCode", "keyG"},
                         {"modifiers", host::ChannelList{"control", "shift"}},
                         {"key", host::ChannelMap{{"usageCode", 458762}}},
                         {1, "integer key"},
                         {host::ChannelValue(), false}},
        deep(host::channel_codec::kMaxDepth),
    };
}

TEST(ChannelCodecPort, EncodesEveryValueAsTheEngineDoesAndReadsItBack)
{
    for (const host::ChannelValue& value : values()) {
        const host::Bytes ours = host::channel_codec::encode(value);
        ASSERT_EQ(toQt(ours), engine::StandardCodec::encode(toEngine(value)));
        EXPECT_EQ(host::channel_codec::decode(ours), value);
    }
}

TEST(ChannelCodecPort, EncodesCallsAndAnswersAsTheEngineDoes)
{
    const host::ChannelValue arguments = host::ChannelMap{{"keyCode", "f24"}, {"modifiers", host::ChannelValue()}};
    EXPECT_EQ(toQt(host::channel_codec::encodeMethodCall({"register", arguments})),
              engine::StandardMethodCodec::encodeMethodCall({QStringLiteral("register"), toEngine(arguments)}));
    EXPECT_EQ(toQt(host::channel_codec::encodeMethodCall({"hotkeyPressed", {}})),
              engine::StandardMethodCodec::encodeMethodCall({QStringLiteral("hotkeyPressed"), {}}));

    EXPECT_EQ(toQt(host::channel_codec::encodeResult(host::MethodResult::success())),
              engine::StandardMethodCodec::encodeResult(engine::MethodResult::success()));
    EXPECT_EQ(toQt(host::channel_codec::encodeResult(host::MethodResult::success(host::ChannelList{1, "x"}))),
              engine::StandardMethodCodec::encodeResult(engine::MethodResult::success(engine::EncodableList{1, "x"})));
    EXPECT_EQ(toQt(host::channel_codec::encodeResult(
                  host::MethodResult::error("register_failed", "Windows could not register this hotkey"))),
              engine::StandardMethodCodec::encodeResult(engine::MethodResult::error(
                  QStringLiteral("register_failed"), QStringLiteral("Windows could not register this hotkey"))));
    EXPECT_TRUE(host::channel_codec::encodeResult(host::MethodResult::notImplemented()).empty());
}

enum class Verdict { Accepted, Refused };

template <class Decode>
Verdict verdict(Decode&& decode)
{
    try {
        decode();
        return Verdict::Accepted;
    } catch (const engine::CodecError&) {
        return Verdict::Refused;
    } catch (const host::CodecError&) {
        return Verdict::Refused;
    }
}

// Decodes with both and compares: the verdict, and the value where both accept.
void expectSameReading(const host::Bytes& bytes)
{
    host::ChannelValue ours;
    engine::EncodableValue theirs;
    const Verdict a = verdict([&] { ours = host::channel_codec::decode(bytes); });
    const Verdict b = verdict([&] { theirs = engine::StandardCodec::decode(toQt(bytes)); });
    ASSERT_EQ(a, b) << "value " << testing::PrintToString(bytes);
    if (a == Verdict::Accepted) {
        ASSERT_TRUE(toEngine(ours) == theirs) << testing::PrintToString(bytes);
    }

    host::MethodCall call;
    engine::MethodCall engineCall;
    const Verdict c = verdict([&] { call = host::channel_codec::decodeMethodCall(bytes); });
    const Verdict d = verdict([&] { engineCall = engine::StandardMethodCodec::decodeMethodCall(toQt(bytes)); });
    ASSERT_EQ(c, d) << "call " << testing::PrintToString(bytes);
    if (c == Verdict::Accepted) {
        ASSERT_EQ(QString::fromStdString(call.method), engineCall.method);
        ASSERT_TRUE(toEngine(call.arguments) == engineCall.arguments);
    }

    host::MethodResult result;
    engine::MethodResult engineResult;
    const Verdict e = verdict([&] { result = host::channel_codec::decodeResult(bytes); });
    const Verdict f = verdict([&] { engineResult = engine::StandardMethodCodec::decodeResult(toQt(bytes)); });
    ASSERT_EQ(e, f) << "answer " << testing::PrintToString(bytes);
    if (e == Verdict::Accepted) {
        ASSERT_EQ(static_cast<int>(result.kind), static_cast<int>(engineResult.kind));
        ASSERT_EQ(QString::fromStdString(result.errorCode), engineResult.errorCode);
        ASSERT_EQ(QString::fromStdString(result.errorMessage), engineResult.errorMessage);
        ASSERT_TRUE(toEngine(result.value) == engineResult.value);
    }
}

host::Bytes text(std::initializer_list<std::uint8_t> utf8)
{
    host::Bytes bytes{7, static_cast<std::uint8_t>(utf8.size())};
    bytes.insert(bytes.end(), utf8);
    return bytes;
}

TEST(ChannelCodecPort, ReadsMalformedAndBorderlineMessagesAsTheEngineDoes)
{
    const std::vector<host::Bytes> messages{
        {},
        {3},                                  // a tag neither knows
        {4, 1, 2, 3},                         // an integer cut short
        {7, 5, 'a', 'b'},                     // text shorter than its size
        {7, 254, 1},                          // a long size cut short
        {12, 255, 0xff, 0xff, 0xff, 0xff},    // a list of more items than bytes
        {13, 2, 7, 1, 'k'},                   // a map with a key and no value
        {0, 0},                               // bytes after the value
        {1, 7, 1, 'x', 7, 1, 'y', 0},         // an error answer
        {1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // an error answer whose code is not a text
        {1, 7, 1, 'x', 0, 0},                 // an error answer with no message
        {2},                                  // an answer of an unknown kind
        text({0xC3, 0xA9}),                   // é
        text({0xC3}),                         // cut short
        text({0xC0, 0xAF}),                   // overlong '/'
        text({0xE0, 0x80, 0xAF}),             // overlong, three bytes
        text({0xED, 0xA0, 0x80}),             // a surrogate
        text({0xF4, 0x90, 0x80, 0x80}),       // past U+10FFFF
        text({0xF0, 0x9F, 0x8E, 0x99}),       // 🎙
        text({0xEF, 0xBF, 0xBE}),             // U+FFFE, a non-character
        text({0xEF, 0xB7, 0x90}),             // U+FDD0, a non-character
        text({0xEF, 0xBB, 0xBF, 'a'}),        // a byte order mark first
        text({'a', 0xEF, 0xBB, 0xBF}),        // a byte order mark later
        text({0x00}),                         // NUL inside a text
        text({0x80}),                         // a lone continuation byte
        text({0xFF}),
    };
    for (const host::Bytes& message : messages)
        expectSameReading(message);

    // Nesting: as deep as allowed, and one deeper.
    for (const int depth : {host::channel_codec::kMaxDepth, host::channel_codec::kMaxDepth + 1}) {
        host::Bytes nested(static_cast<std::size_t>(depth) * 2, 0);
        for (int i = 0; i < depth; ++i) {
            nested[static_cast<std::size_t>(i) * 2] = 12;
            nested[static_cast<std::size_t>(i) * 2 + 1] = 1;
        }
        nested.push_back(0);
        expectSameReading(nested);
    }
}

TEST(ChannelCodecPort, ReservesNoMoreThanTheMessageCouldHold)
{
    // Lists nested as deep as allowed, each claiming as many elements as there are bytes left,
    // then an empty list and filler of an unknown tag.
    const std::size_t total = 1 << 20;
    host::Bytes message;
    for (int level = 0; level < host::channel_codec::kMaxDepth - 1; ++level) {
        const std::size_t left = total - message.size() - 6;
        message.insert(message.end(), {12, 255});
        for (int i = 0; i < 4; ++i)
            message.push_back(static_cast<std::uint8_t>((left >> (8 * i)) & 0xFF));
    }
    message.insert(message.end(), {12, 0});
    message.resize(total, 0x63);

    tesselvoice::test::AllocationTally tally;
    EXPECT_THROW((void)host::channel_codec::decode(message), host::CodecError);
    EXPECT_LE(tally.bytesAsked(), 2 * total);
}

TEST(ChannelCodecPort, ReadsRandomMessagesAsTheEngineDoes)
{
    // Mostly valid tags and small sizes, so that the readers get deep into the messages.
    std::mt19937 random(20566);
    const std::uint8_t tags[] = {0, 1, 2, 4, 6, 7, 12, 13, 0xEF, 0xC3, 0xF0, 0x80, 0xBB, 3, 255, 254};
    for (int round = 0; round < 20000; ++round) {
        host::Bytes message(random() % 12);
        for (auto& byte : message)
            byte = random() % 3 == 0 ? static_cast<std::uint8_t>(random()) : tags[random() % std::size(tags)];
        expectSameReading(message);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

} // namespace

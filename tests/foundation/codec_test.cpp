/*
 * Checks that values survive StandardCodec unchanged in both value and kind, and that damaged
 * bytes end in a CodecError. Tables of named cases drive the round trips and the refusals, while
 * single tests cover map order, the nesting limit and memory use. The memory test opens an
 * AllocationTally around a decode, so it relies on the decoder allocating through operator new on
 * the test's own thread. The last tests send method calls and results through StandardMethodCodec.
 */
#include "engine/standard_codec.h"
#include "tests/foundation/allocation_tally.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tesselvoice::engine;

namespace {

// One value and its name. The name becomes part of the test's name, where GoogleTest allows only
// letters, digits and underscores.
struct RoundTrip {
    const char* name;
    EncodableValue value;
};

// Mixes text and integer keys, maps inside maps, empty containers, null and a double in one value;
// the method call test uses it as arguments too.
EncodableValue nested()
{
    return EncodableMap{
        {"identifier", "6f1c2a9e-0000-4000-8000-000000000000"},
        {"key", EncodableMap{{"usageCode", std::int64_t{458762}}}},
        {"modifiers", EncodableList{"control", "alt"}},
        {"scope", "system"},
        {std::int64_t{7}, EncodableList{EncodableList{}, EncodableMap{}, nullptr, 2.5}},
    };
}

class CodecRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTrip, DecodesToTheSameValueAndKind)
{
    const auto& value = GetParam().value;
    const EncodableValue decoded = StandardCodec::decode(StandardCodec::encode(value));
    EXPECT_EQ(decoded, value);
    // Compares the variant alternative as well, so that a value can't come back equal but as
    // another type.
    EXPECT_EQ(decoded.variant().index(), value.variant().index());
}

INSTANTIATE_TEST_SUITE_P(
    Values, CodecRoundTrip,
    testing::Values(RoundTrip{"null", nullptr}, RoundTrip{"true", true}, RoundTrip{"false", false},
                    RoundTrip{"int", std::int64_t{5}}, RoundTrip{"double", 5.0},
                    RoundTrip{"int_min", std::numeric_limits<std::int64_t>::min()},
                    RoundTrip{"int_max", std::numeric_limits<std::int64_t>::max()}, RoundTrip{"negative_zero", -0.0},
                    RoundTrip{"vietnamese", QStringLiteral("Chưa kết nối 🎧")}, RoundTrip{"empty_text", QString()},
                    RoundTrip{"leading_byte_order_mark", QStringLiteral("\uFEFFname")},
                    RoundTrip{"only_a_byte_order_mark", QStringLiteral("\uFEFF")},
                    RoundTrip{"empty_list", EncodableList{}}, RoundTrip{"empty_map", EncodableMap{}},
                    RoundTrip{"nested", nested()}, RoundTrip{"text_300", QString(300, u'é')},
                    RoundTrip{"text_70000", QString(70000, u'x')},
                    RoundTrip{"list_300", EncodableList(300, EncodableValue(true))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Codec, KeepsIntegersAndDoublesApart)
{
    const auto asInt = StandardCodec::decode(StandardCodec::encode(std::int64_t{5}));
    const auto asDouble = StandardCodec::decode(StandardCodec::encode(5.0));
    EXPECT_TRUE(asInt.is<std::int64_t>());
    EXPECT_TRUE(asDouble.is<double>());
    EXPECT_NE(asInt, asDouble);
}

// The keys z, a, m are neither sorted nor reverse sorted, so a decoder that sorted them would put
// a first, and one that reversed them m.
TEST(Codec, KeepsMapOrder)
{
    const EncodableMap map{{"z", 1}, {"a", 2}, {"m", 3}};
    const auto decoded = StandardCodec::decode(StandardCodec::encode(map)).as<EncodableMap>();
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0].first, EncodableValue("z"));
    EXPECT_EQ(decoded[2].first, EncodableValue("m"));
}

struct Malformed {
    const char* name;
    QByteArray bytes;
};

// Each level adds a list tag and a count of 1, and a single zero byte is the innermost value.
// Depth 2 gives 0c 01 0c 01 00.
QByteArray deepList(int depth)
{
    QByteArray bytes;
    for (int i = 0; i < depth; ++i)
        bytes.append("\x0c\x01", 2);
    bytes.append('\0');
    return bytes;
}

class CodecRefuses : public testing::TestWithParam<Malformed> {};

TEST_P(CodecRefuses, MalformedMessage)
{
    EXPECT_THROW((void)StandardCodec::decode(GetParam().bytes), CodecError);
}

// Lengths are passed explicitly because some messages contain zero bytes. The text_past_end case
// claims 5 bytes and has 2; in invalid_utf8 the lead byte c3 is followed by 28, which is no
// continuation byte. The too_deep case goes two levels past the limit, while a later test accepts
// nesting at exactly kMaxDepth.
INSTANTIATE_TEST_SUITE_P(Messages, CodecRefuses,
                         testing::Values(Malformed{"empty", QByteArray()},
                                         Malformed{"unknown_tag", QByteArray("\x63", 1)},
                                         Malformed{"truncated_int", QByteArray("\x04\x01\x02", 3)},
                                         Malformed{"text_past_end", QByteArray("\x07\x05"
                                                                               "ab",
                                                                               4)},
                                         Malformed{"huge_list_count", QByteArray("\x0c\xff\xff\xff\xff\x7f", 6)},
                                         Malformed{"huge_text_size", QByteArray("\x07\xff\xff\xff\xff\xff", 6)},
                                         Malformed{"map_missing_value", QByteArray("\x0d\x01\x00", 3)},
                                         Malformed{"bytes_after_value", QByteArray("\x00\x00", 2)},
                                         Malformed{"invalid_utf8", QByteArray("\x07\x02\xc3\x28", 4)},
                                         Malformed{"utf8_cut_short", QByteArray("\x07\x01\xc3", 3)},
                                         Malformed{"too_deep", deepList(StandardCodec::kMaxDepth + 2)}),
                         [](const auto& p) { return std::string(p.param.name); });

// Lists nested as deep as allowed, each claiming as many elements as there are bytes left after
// its own header, then an empty list and filler of an unknown tag: every claim passes the length
// check, and reading fails at the first filler byte.
QByteArray listsClaimingEveryByteLeft(qsizetype total)
{
    QByteArray bytes;
    // Runs one level short of the limit, because the empty list after the loop is the last allowed
    // level.
    for (int level = 0; level < StandardCodec::kMaxDepth - 1; ++level) {
        // The 6 is this list's own header: tag, the ff marker and four count bytes. With a total
        // of 1048576 the first list claims 1048570 elements and the second 1048564.
        const auto left = static_cast<std::uint32_t>(total - bytes.size() - 6);
        bytes.append('\x0c');
        bytes.append('\xff');
        // The count is written low byte first.
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>((left >> (8 * i)) & 0xFF));
    }
    // The explicit length keeps the zero byte, at which a plain C string would end.
    bytes.append("\x0c\x00", 2);
    bytes.append(total - bytes.size(), '\x63');
    return bytes;
}

TEST(Codec, ReservesNoMoreThanTheMessageCouldHold)
{
    // Built before the tally opens, so the message's own bytes are not counted.
    const QByteArray message = listsClaimingEveryByteLeft(1 << 20);
    tesselvoice::test::AllocationTally tally;
    EXPECT_THROW((void)StandardCodec::decode(message), CodecError);
    // The limit is 2097152 bytes for this 1 MiB message. A decoder that reserved room for each
    // claimed count would ask for about a million elements at every level and go far beyond it.
    EXPECT_LE(tally.bytesAsked(), 2u * static_cast<std::size_t>(message.size()));
}

TEST(Codec, AcceptsNestingUpToTheLimit)
{
    EXPECT_NO_THROW((void)StandardCodec::decode(deepList(StandardCodec::kMaxDepth)));
}

TEST(MethodCodec, CallAndTheThreeAnswersRoundTrip)
{
    const MethodCall call{QStringLiteral("register"), nested()};
    const MethodCall decodedCall = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
    EXPECT_EQ(decodedCall.method, call.method);
    EXPECT_EQ(decodedCall.arguments, call.arguments);

    const auto success =
        StandardMethodCodec::decodeResult(StandardMethodCodec::encodeResult(MethodResult::success(3.5)));
    EXPECT_EQ(success.kind, MethodResult::Kind::Success);
    EXPECT_EQ(success.value, EncodableValue(3.5));

    // An error carries three parts, code, message and details, and each is compared on its own
    // below.
    const auto error = StandardMethodCodec::decodeResult(StandardMethodCodec::encodeResult(
        MethodResult::error("register_failed", "Windows could not register this hotkey", 1)));
    EXPECT_EQ(error.kind, MethodResult::Kind::Error);
    EXPECT_EQ(error.errorCode, "register_failed");
    EXPECT_EQ(error.errorMessage, "Windows could not register this hotkey");
    EXPECT_EQ(error.errorDetails, EncodableValue(1));

    const auto notImplemented =
        StandardMethodCodec::decodeResult(StandardMethodCodec::encodeResult(MethodResult::notImplemented()));
    EXPECT_EQ(notImplemented.kind, MethodResult::Kind::NotImplemented);
}

TEST(MethodCodec, RefusesACallWithoutAMethodName)
{
    // A call is encoded as two values in a row, the method name and then the arguments. Here the
    // first is the integer 5, so there is no text to use as a name.
    EXPECT_THROW((void)StandardMethodCodec::decodeMethodCall(StandardCodec::encode(5) + StandardCodec::encode(nullptr)),
                 CodecError);
    EXPECT_THROW((void)StandardMethodCodec::decodeResult(QByteArray("\x02", 1)), CodecError);
}

} // namespace

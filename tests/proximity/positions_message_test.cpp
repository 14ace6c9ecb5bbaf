// Reading "player_positions" messages: which messages count, which elements are kept, the text
// form of ids, coordinates given as numbers or strings; and what the state's handlers do with a
// message, an error and the end of the feed.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/key_interner.h"
#include "app/proximity/positions_message.h"
#include "tests/support/colliding_ids.h"
#include "tests/support/connected_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <simdjson.h>

#include <cmath>
#include <string>
#include <vector>

namespace tesselvoice::test {
namespace {

using positions::decodePositionsMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Entries = std::vector<std::pair<QString, PlayerPosition>>;

Entries entriesOf(const PlayerPositions& positions)
{
    return {positions.begin(), positions.end()};
}

std::string players(const std::string& list)
{
    return R"({"type":"player_positions","players":)" + list + "}";
}
std::string one(const std::string& element)
{
    return players("[" + element + "]");
}

template <class Row>
std::string caseName(const ::testing::TestParamInfo<Row>& row)
{
    return row.param.name;
}

// ---- accepted messages ----------------------------------------------------------------------

struct Accepted {
    const char* name;
    std::string json;
    int playerCount;
    Entries entries;
};
void PrintTo(const Accepted& row, std::ostream* out)
{
    *out << row.name;
}

/// The bytes as the feed hands them over: in a buffer of their own, with the padding after them.
positions::PaddedUtf8 padded(const std::string& json)
{
    static std::string buffer; // one message at a time
    buffer = json + std::string(positions::PaddedUtf8::kPadding, '\0');
    return {std::string_view(buffer).substr(0, json.size())};
}

class AcceptedMessages : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedMessages, GiveTheCountAndThePositionsInOrder)
{
    const auto& c = GetParam();
    const auto message = decodePositionsMessage(QString::fromStdString(c.json));
    ASSERT_TRUE(message) << c.json;
    EXPECT_EQ(message->playerCount, c.playerCount);
    EXPECT_EQ(entriesOf(message->players), c.entries);

    // Read with its numbers as text (the way of a message with a number out of range): the same.
    const auto asText = positions::decodeReadingNumbersAsText(c.json);
    ASSERT_TRUE(asText);
    EXPECT_EQ(asText->playerCount, c.playerCount);
    EXPECT_EQ(entriesOf(asText->players), c.entries);

    // Read in place from the feed's padded buffer: the same.
    const auto inPlace = decodePositionsMessage(padded(c.json));
    ASSERT_TRUE(inPlace);
    EXPECT_EQ(inPlace->playerCount, c.playerCount);
    EXPECT_EQ(entriesOf(inPlace->players), c.entries);
}

const std::string kAt123 = R"("location":{"x":1,"y":2,"z":3})";

INSTANTIATE_TEST_SUITE_P(
    Positions, AcceptedMessages,
    ::testing::Values(
        Accepted{"EmptyList", players("[]"), 0, {}}, Accepted{"NoPlayersKey", R"({"type":"player_positions"})", 0, {}},
        Accepted{"NullPlayers", players("null"), 0, {}},
        Accepted{"OtherKeysIgnored",
                 R"({"seq":7,"type":"player_positions","world":{"a":[1]},"players":[{"id":"a","team":2,)" + kAt123 +
                     "}]}",
                 1,
                 {{"a", {1, 2, 3}}}},
        Accepted{"CoordinateStringsAndNumbers",
                 one(R"({"id":"p","location":{"x":" 1.5 ","y":2,"z":3}})"),
                 1,
                 {{"p", {1.5, 2.0, 3.0}}}},
        Accepted{"CoordinateForms",
                 one(R"({"id":"p","location":{"x":"\t-2e3\n","y":"+4","z":".5"}})"),
                 1,
                 {{"p", {-2000, 4, 0.5}}}},
        // Half a surrogate pair is JSON still (a name cut in the middle of an emoji): it reads as
        // U+FFFD, and the message is used. A backslash escaped before "ud800" is no escape.
        Accepted{"LoneSurrogatesInStrings",
                 R"({"motd":"\udc00","type":"player_positions","players":[)"
                 R"({"id":"a\ud83d","name":"Bob\ud83d",)" +
                     kAt123 + R"(},{"id":"\udc00b\ud83d\ude00",)" + kAt123 + R"(},{"id":"c\\ud800",)" + kAt123 + "}]}",
                 3,
                 {{QStringLiteral("a\uFFFD"), {1, 2, 3}},
                  {QStringLiteral("\uFFFDb\U0001F600"), {1, 2, 3}},
                  {QStringLiteral("c\\ud800"), {1, 2, 3}}}},
        Accepted{"UnicodeSpaceAroundACoordinate",
                 one(R"({"id":"p","location":{"x":"\u00a07\u3000","y":-0.25,"z":18446744073709551615}})"),
                 1,
                 {{"p", {7, -0.25, 18446744073709551615.0}}}},
        // Every element counts, also the ones that are skipped.
        Accepted{"SkippedElementsStillCount",
                 players(R"([{"id":"ok",)" + kAt123 + R"(},
                     {"id":"noZ","location":{"x":1,"y":2}},
                     {"id":null,)" +
                         kAt123 + R"(},
                     {)" +
                         kAt123 + R"(},
                     {"id":"badX","location":{"x":"abc","y":2,"z":3}},
                     {"id":"emptyX","location":{"x":"","y":2,"z":3}},
                     {"id":"spaceX","location":{"x":"   ","y":2,"z":3}},
                     {"id":"trailing","location":{"x":"1.5m","y":2,"z":3}},
                     {"id":"hex","location":{"x":"0x10","y":2,"z":3}},
                     {"id":"boolX","location":{"x":true,"y":2,"z":3}},
                     {"id":"listX","location":{"x":[1],"y":2,"z":3}},
                     {"id":"nullX","location":{"x":null,"y":2,"z":3}},
                     {"id":"noLocation"},
                     {"id":"nullLocation","location":null},
                     {"id":"listLocation","location":[1,2,3]},
                     {"id":"textLocation","location":"1,2,3"},
                     42, "text", null, [1,2], true])"),
                 21,
                 {{"ok", {1, 2, 3}}}},
        // The text form of an id: strings as sent, integers as digits, other numbers keep a
        // fractional form, other values as written.
        Accepted{"IdTextForms",
                 players(R"([{"id":" 123-456-789 ",)" + kAt123 + R"(},
                     {"id":123456789,)" +
                         kAt123 + R"(},
                     {"id":-7,)" +
                         kAt123 + R"(},
                     {"id":18446744073709551615,)" +
                         kAt123 + R"(},
                     {"id":5.0,)" +
                         kAt123 + R"(},
                     {"id":1.5,)" +
                         kAt123 + R"(},
                     {"id":1e2,)" +
                         kAt123 + R"(},
                     {"id":123456789.0,)" +
                         kAt123 + R"(},
                     {"id":2.5E-6,)" +
                         kAt123 + R"(},
                     {"id":1.5e-7,)" +
                         kAt123 + R"(},
                     {"id":1e21,)" +
                         kAt123 + R"(},
                     {"id":-0.0,)" +
                         kAt123 + R"(},
                     {"id":true,)" +
                         kAt123 + R"(},
                     {"id":"",)" +
                         kAt123 + R"(},
                     {"id":[1, {"a" : "b"}],)" +
                         kAt123 + "}]"),
                 15,
                 {{" 123-456-789 ", {1, 2, 3}},
                  {"123456789", {1, 2, 3}},
                  {"-7", {1, 2, 3}},
                  {"18446744073709551615", {1, 2, 3}},
                  {"5.0", {1, 2, 3}},
                  {"1.5", {1, 2, 3}},
                  {"100.0", {1, 2, 3}},
                  {"123456789.0", {1, 2, 3}},
                  {"0.0000025", {1, 2, 3}},
                  {"1.5e-7", {1, 2, 3}},
                  {"1e+21", {1, 2, 3}},
                  {"-0.0", {1, 2, 3}},
                  {"true", {1, 2, 3}},
                  {"", {1, 2, 3}},
                  {R"([1,{"a":"b"}])", {1, 2, 3}}}},
        // A later duplicate replaces the position and keeps the first one's place.
        Accepted{"LaterDuplicateWinsInPlace",
                 players(R"([{"id":"a","location":{"x":1,"y":1,"z":1}},
                     {"id":"b","location":{"x":2,"y":2,"z":2}},
                     {"id":"a","location":{"x":3,"y":3,"z":3}},
                     {"id":"a","location":{"x":"bad","y":3,"z":3}}])"),
                 4,
                 {{"a", {3, 3, 3}}, {"b", {2, 2, 2}}}},
        // A string id and a number id with the same digits are the same key.
        Accepted{"StringAndNumberIdMeet",
                 players(R"([{"id":"42","location":{"x":1,"y":1,"z":1}},{"id":42,"location":{"x":2,"y":2,"z":2}}])"),
                 2,
                 {{"42", {2, 2, 2}}}},
        // As in any decoded object, the last of duplicate keys counts.
        Accepted{"DuplicateKeysLastCounts",
                 R"({"type":"other","players":"junk","type":"player_positions","players":[{"id":"a","id":"b",)"
                 R"("location":{"x":1,"x":9,"y":2,"z":3}}]})",
                 1,
                 {{"b", {9, 2, 3}}}},
        // A number beyond what simdjson holds (a 64-bit float or integer) affects only its element:
        // an integer id of any length keeps its digits, a coordinate too large reads as ±infinity
        // and one too small as ±0.0. Every other number reads as it would without them.
        Accepted{"OutOfRangeNumbersStayInTheirElement",
                 R"({"type":"player_positions","serverTime":1e999,"players":[)"
                 R"({"id":18446744073709551616,"location":{"x":1,"y":2,"z":3}},)"
                 R"({"id":-123456789012345678901234567890,"location":{"x":-7,"y":2.5,"z":18446744073709551615}},)"
                 R"({"id":"huge","location":{"x":1e400,"y":-1E+400,"z":123456789012345678901}},)"
                 R"({"id":"tiny","location":{"x":"1e-400","y":" -1e-400 ","z":1e-400}},)"
                 R"({"id":"text","location":{"x":"1e400","y":"-4e999999999999","z":"0.0000e99999"}},)"
                 R"({"id":-0,"location":{"x":-0,"y":9007199254740993,"z":-9223372036854775808}},)"
                 R"({"id":5.0,"location":{"x":0.1,"y":1e-310,"z":2.5e3}},)"
                 R"({"id":"42","location":{"x":"[1e400]","y":0,"z":0}},)"
                 R"({"id":42,"location":{"x":4,"y":[1e400],"z":0}},)"
                 R"({"id":"s","x":"1e400 and \" 7 \\","location":{"x":-1,"y":-2,"z":-3}}]})",
                 10,
                 {{"18446744073709551616", {1, 2, 3}},
                  {"-123456789012345678901234567890", {-7, 2.5, 18446744073709551615.0}},
                  {"huge", {INFINITY, -INFINITY, 123456789012345678901.0}},
                  {"tiny", {0, -0.0, 0}},
                  {"text", {INFINITY, -INFINITY, 0}},
                  {"0", {0, 9007199254740992.0, -9223372036854775808.0}},
                  {"5.0", {0.1, 1e-310, 2500}},
                  {"s", {-1, -2, -3}}}},
        Accepted{"EscapedKeysAndText",
                 R"({"\u0074ype":"player\u005fpositions","players":[{"id":"Tr\u00e2n \"7\"",)" + kAt123 + "}]}",
                 1,
                 {{QStringLiteral("Trân \"7\""), {1, 2, 3}}}}),
    caseName<Accepted>);

TEST(Positions, SpecialNumberTextsReadAsFloats)
{
    const auto message = decodePositionsMessage(
        QString::fromStdString(one(R"({"id":"p","location":{"x":"NaN","y":"Infinity","z":"-infinity"}})")));
    ASSERT_TRUE(message);
    const auto& [id, at] = message->players.entries().at(0);
    EXPECT_TRUE(std::isnan(at.x));
    EXPECT_EQ(at.y, INFINITY);
    EXPECT_EQ(at.z, -INFINITY);
}

// ---- ignored messages -----------------------------------------------------------------------

struct Ignored {
    const char* name;
    std::string json;
};
void PrintTo(const Ignored& row, std::ostream* out)
{
    *out << row.name;
}

class IgnoredMessages : public ::testing::TestWithParam<Ignored> {};

TEST_P(IgnoredMessages, AreDroppedWhole)
{
    EXPECT_FALSE(decodePositionsMessage(QString::fromStdString(GetParam().json))) << GetParam().json;
    EXPECT_FALSE(positions::decodeReadingNumbersAsText(GetParam().json)) << GetParam().json;
    EXPECT_FALSE(decodePositionsMessage(padded(GetParam().json))) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Positions, IgnoredMessages,
    ::testing::Values(
        Ignored{"Empty", ""}, Ignored{"Whitespace", "  \n"}, Ignored{"Truncated", players("[{\"id\":1")},
        Ignored{"TrailingGarbage", players("[]") + " x"}, Ignored{"TwoDocuments", players("[]") + players("[]")},
        Ignored{"BadLiteralInAnIgnoredKey", R"({"type":"player_positions","extra":tru,"players":[]})"},
        Ignored{"TopLevelList", "[" + players("[]") + "]"}, Ignored{"TopLevelString", R"("player_positions")"},
        Ignored{"TopLevelNumber", "42"}, Ignored{"TopLevelNull", "null"}, Ignored{"NoType", R"({"players":[]})"},
        Ignored{"OtherType", R"({"type":"chat","players":[]})"},
        Ignored{"TypeCase", R"({"type":"Player_Positions","players":[]})"},
        Ignored{"TypeNotAString", R"({"type":["player_positions"],"players":[]})"},
        Ignored{"PlayersString", players(R"("[]")")}, Ignored{"PlayersObject", players("{}")},
        Ignored{"PlayersNumber", players("3")}, Ignored{"PlayersFalse", players("false")},
        Ignored{"DeepNesting", players(std::string(5000, '[') + std::string(5000, ']'))},
        // Beside a number out of range, the rest of the message must still be JSON.
        Ignored{"OutOfRangeAndALeadingZero", players("[1e400,01]")},
        Ignored{"OutOfRangeAndNoFraction", players("[1e400,1.]")},
        Ignored{"OutOfRangeAndALoneMinus", players("[1e400,-]")},
        Ignored{"OutOfRangeAndTrailingLetters", players("[1e400,2x]")},
        Ignored{"OutOfRangeAndTwoNumbersInARow", players("[1e400 2]")},
        Ignored{"OutOfRangeAndAnOpenString", R"({"type":"player_positions","n":1e400,"players":[],"s":"\"})"},
        Ignored{"OutOfRangeAndABadLiteral", R"({"type":"player_positions","n":1e400,"players":[nul]})"},
        Ignored{"OutOfRangeAtTheTop", "1e400"}, Ignored{"UnknownEscape", players(R"([{"id":"a\x"}])")},
        Ignored{"LoneSurrogateAndAnUnknownEscape", players(R"([{"id":"a\ud800","n":"\q"}])")},
        Ignored{"LoneSurrogateAndAnOpenString", R"({"type":"player_positions","players":[],"s":"\ud800})"},
        Ignored{"LoneSurrogateWithShortDigits", players(R"([{"id":"a\ud80"}])")}),
    caseName<Ignored>);

TEST(Positions, ALargeMessageIsReadWhole)
{
    std::string list = "[";
    constexpr int kPlayers = 50000;
    for (int i = 0; i < kPlayers; ++i) {
        list += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"location":{"x":)" +
                std::to_string(i) + R"(.5,"y":"-1","z":0}})";
    }
    list += "]";
    const auto message = decodePositionsMessage(QString::fromStdString(players(list)));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->playerCount, kPlayers);
    ASSERT_EQ(message->players.size(), kPlayers);
    EXPECT_EQ(message->players.entries().back(), (PlayerPositions::Entry{"49999", {49999.5, -1, 0}}));
}

// Keys are kept from one message to the next (a feed names the same players again and again);
// whatever was kept, each message gives exactly its own entries. The program gives each message's
// positions back to the decoder once the next one replaces them, to be written over: every
// sequence runs both ways.
class PositionsInSequence : public ::testing::TestWithParam<bool> {};

TEST_P(PositionsInSequence, EachMessageGivesItsOwnEntriesWhateverCameBefore)
{
    const bool recycled = GetParam();
    const auto decode = [recycled](const std::string& list) {
        auto message = decodePositionsMessage(QString::fromStdString(players(list)));
        EXPECT_TRUE(message);
        if (!message)
            return Entries{};
        Entries entries = entriesOf(message->players);
        if (recycled)
            positions::recycleEntries(std::move(message->players));
        return entries;
    };
    const auto at = [](int i) { return R"("location":{"x":)" + std::to_string(i) + R"(,"y":0,"z":0})"; };
    const auto many = [&](const std::string& prefix, int n) {
        std::string list = "[";
        for (int i = 0; i < n; ++i)
            list += (i ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(i) + "\"," + at(i) + "}";
        return list + "]";
    };

    EXPECT_EQ(decode(many("p", 2000)).size(), 2000U);
    EXPECT_EQ(decode("[{\"id\":\"p7\"," + at(1) + "},{\"id\":5," + at(2) + "},{\"id\":\"p7\"," + at(3) +
                     "},{\"id\":\"5\"," + at(4) + "}]"),
              (Entries{{"p7", {3, 0, 0}}, {"5", {4, 0, 0}}}));
    // Thousands of players never seen again, then some of the first ones once more.
    EXPECT_EQ(decode(many("q", 5000)).size(), 5000U);
    EXPECT_EQ(decode(many("r", 5000)).size(), 5000U);
    EXPECT_EQ(decode("[{\"id\":\"q1\"," + at(1) + "},{\"id\":\"p7\"," + at(2) + "},{\"id\":\"q1\"," + at(3) + "}]"),
              (Entries{{"q1", {3, 0, 0}}, {"p7", {2, 0, 0}}}));
    EXPECT_EQ(decode("[]"), Entries{});

    // The same players again and again, in their order or another, with a duplicate and with one
    // player gone or new: each message still gives its own entries, in its own order.
    const auto listOf = [&](const std::vector<std::pair<std::string, int>>& ids) {
        std::string list = "[";
        for (const auto& [id, x] : ids)
            list += (list.size() > 1 ? "," : "") + std::string(R"({"id":")") + id + R"(",)" + at(x) + "}";
        return list + "]";
    };
    const std::vector<std::pair<std::vector<std::pair<std::string, int>>, Entries>> sequence{
        {{{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", {1, 0, 0}}, {"b", {2, 0, 0}}, {"c", {3, 0, 0}}}},
        {{{"a", 4}, {"b", 5}, {"c", 6}}, {{"a", {4, 0, 0}}, {"b", {5, 0, 0}}, {"c", {6, 0, 0}}}},
        {{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}}, {{"a", {3, 0, 0}}, {"b", {2, 0, 0}}, {"c", {4, 0, 0}}}},
        {{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}}, {{"a", {3, 0, 0}}, {"b", {2, 0, 0}}, {"c", {4, 0, 0}}}},
        {{{"c", 1}, {"b", 2}, {"a", 3}}, {{"c", {1, 0, 0}}, {"b", {2, 0, 0}}, {"a", {3, 0, 0}}}},
        {{{"b", 1}, {"b", 2}, {"c", 3}}, {{"b", {2, 0, 0}}, {"c", {3, 0, 0}}}},
        {{{"b", 1}, {"n", 2}, {"c", 3}, {"a", 4}},
         {{"b", {1, 0, 0}}, {"n", {2, 0, 0}}, {"c", {3, 0, 0}}, {"a", {4, 0, 0}}}},
        {{{"b", 1}, {"c", 3}}, {{"b", {1, 0, 0}}, {"c", {3, 0, 0}}}},
    };
    for (size_t i = 0; i < sequence.size(); ++i)
        EXPECT_EQ(decode(listOf(sequence[i].first)), sequence[i].second) << "message " << i;

    // An integer id and the string of its digits are one key, whichever of them came first.
    const std::vector<std::pair<std::string, Entries>> numbers{
        {R"([{"id":5,)" + at(1) + R"(},{"id":6,)" + at(2) + "}]", {{"5", {1, 0, 0}}, {"6", {2, 0, 0}}}},
        {R"([{"id":"5",)" + at(3) + R"(},{"id":6,)" + at(4) + "}]", {{"5", {3, 0, 0}}, {"6", {4, 0, 0}}}},
        {R"([{"id":"7",)" + at(5) + R"(},{"id":5,)" + at(6) + "}]", {{"7", {5, 0, 0}}, {"5", {6, 0, 0}}}},
        {R"([{"id":7,)" + at(7) + R"(},{"id":-5,)" + at(8) + R"(},{"id":"7",)" + at(9) + "}]",
         {{"7", {9, 0, 0}}, {"-5", {8, 0, 0}}}},
        {R"([{"id":7,)" + at(1) + R"(},{"id":5,)" + at(2) + "}]", {{"7", {1, 0, 0}}, {"5", {2, 0, 0}}}},
    };
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(decode(numbers[i].first), numbers[i].second) << "message " << i << ": " << numbers[i].first;

    // After the table forgot the players of earlier messages, those it kept are found in place.
    EXPECT_EQ(decode(many("s", 5000)).size(), 5000U);
    const Entries once = decode(many("t", 3000));
    EXPECT_EQ(decode(many("t", 3000)), once);
    EXPECT_EQ(once.back(), (PlayerPositions::Entry{"t2999", {2999, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(, PositionsInSequence, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& param) {
    return param.param ? "Recycled" : "Fresh";
});

// The ids come from the network: ids made to share one slot of an unseeded table must not make
// each lookup walk past all the others (which made such a message take seconds to decode).
TEST(Positions, IdsCraftedToCollideStillFindTheirSlotAtOnce)
{
    const auto ids = fnvCollidingIds(4096);
    std::string list = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        list += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + R"(",)" + kAt123 + "}";
    const auto message = decodePositionsMessage(std::string_view(players(list + "]")));

    ASSERT_TRUE(message);
    ASSERT_EQ(message->players.size(), 4096);
    EXPECT_EQ(message->players.entries()[4095].first.toStdString(), ids[4095]);
    // Linear probing in a half-full table with a good hash: a few dozen slots at the very most.
    EXPECT_LT(positions::KeyInterner::forThisThread().longestProbe(), 500U);
}

// Arbitrary bytes (the socket only ever hands over valid text, but the decoder does not rely on it).
TEST(Positions, BytesThatAreNotUtf8AreIgnored)
{
    const std::string bad = one(std::string(R"({"id":")") + "\xff\xfe" + R"(",)" + kAt123 + "}");
    EXPECT_FALSE(decodePositionsMessage(std::string_view(bad)));
    EXPECT_TRUE(decodePositionsMessage(std::string_view(one(R"({"id":"ok",)" + kAt123 + "}"))));
}

TEST(Positions, ParsePositionTakesAnyDecodedValue)
{
    simdjson::dom::parser parser;
    const auto parse = [&](const char* json) {
        return positions::parsePosition(parser.parse(std::string_view(json)).value());
    };
    EXPECT_EQ(parse(R"({"x":"1","y":2.5,"z":-3,"w":"ignored"})"), (PlayerPosition{1, 2.5, -3}));
    EXPECT_EQ(parse(R"({"x":1,"y":2})"), std::nullopt);
    EXPECT_EQ(parse(R"([1,2,3])"), std::nullopt);
    EXPECT_EQ(parse(R"("1,2,3")"), std::nullopt);
    EXPECT_EQ(parse("null"), std::nullopt);
}

// ---- the state's handlers -------------------------------------------------------------------

class PositionsHandlers : public ::testing::Test {
protected:
    PositionsHandlers()
    {
        scene.addSpeaker(QStringLiteral("987-654-321"), QStringLiteral("TR_r"));
        QObject::connect(scene.state.get(), &VoiceHomePageState::changed, [this] { ++updates; });
    }

    void receive(const std::string& json) { scene.state->_handlePositionsMessage(QString::fromStdString(json)); }

    static std::string nearby()
    {
        return players(R"([{"id":123456789,"location":{"x":0,"y":0,"z":0}},
                           {"id":"987-654-321","location":{"x":10,"y":0,"z":0}},
                           {"id":"skipped"}])");
    }

    ConnectedState scene;
    int updates = 0;
};

TEST_F(PositionsHandlers, AnAcceptedMessageReplacesThePositionsAndAsksForAPass)
{
    receive(players(R"([{"id":"old","location":{"x":1,"y":2,"z":3}}])"));
    scene.settle();
    updates = 0;
    scene.room->clearCalls();
    scene.clock += std::chrono::nanoseconds(1'234'567'891);

    receive(nearby());

    EXPECT_EQ(updates, 1);
    EXPECT_EQ(scene.state->playerCount(), 3);
    EXPECT_THAT(entriesOf(scene.state->playerPositions()),
                ElementsAre(PlayerPositions::Entry{"123456789", {0, 0, 0}},
                            PlayerPositions::Entry{"987-654-321", {10, 0, 0}}));
    // The time of the message, to the microsecond.
    EXPECT_EQ(scene.state->positionsUpdatedAt(), std::chrono::floor<std::chrono::microseconds>(scene.clock));
    scene.settle();
    EXPECT_EQ(scene.room->calls({MediaCall::Kind::Subscribe}), (std::vector{subscribeCall(QStringLiteral("TR_r"))}));
    EXPECT_EQ(scene.state->statusText(), QStringLiteral("Chưa kết nối"));
}

TEST_F(PositionsHandlers, TheLocalPlayerIsTheOneTheRoomWasJoinedAs)
{
    // Editing the ID field while connected changes who the program signed in as for nobody.
    scene.state->identityController().setText(QStringLiteral("555-555-555"));
    receive(nearby());
    scene.settle();
    EXPECT_EQ(scene.room->calls({MediaCall::Kind::Subscribe}), (std::vector{subscribeCall(QStringLiteral("TR_r"))}));
}

TEST_F(PositionsHandlers, AnIgnoredMessageChangesNothingAndAsksForNoPass)
{
    receive(nearby());
    scene.settle();
    const auto before = entriesOf(scene.state->playerPositions());
    const auto stamp = scene.state->positionsUpdatedAt();
    const int passes = scene.room->participantListReads();
    updates = 0;
    scene.clock += std::chrono::seconds(1);

    for (const auto* json : {R"({"type":"player_positions","players":"all"})", "{", R"({"type":"chat"})", "[]"})
        receive(json);
    scene.settle();

    EXPECT_EQ(updates, 0);
    EXPECT_EQ(scene.state->playerCount(), 3);
    EXPECT_EQ(entriesOf(scene.state->playerPositions()), before);
    EXPECT_EQ(scene.state->positionsUpdatedAt(), stamp);
    EXPECT_EQ(scene.room->participantListReads(), passes);
}

// One number out of range in the message changes only the element it is in: the pass the message
// asks for hears the player beside it, and a player whose coordinate is too large is silent.
TEST_F(PositionsHandlers, ANumberOutOfRangeAffectsOnlyItsElement)
{
    scene.addSpeaker(QStringLiteral("555-555-555"), QStringLiteral("TR_infinite"));
    scene.addSpeaker(QStringLiteral("444-444-444"), QStringLiteral("TR_far"));
    scene.addSpeaker(QStringLiteral("333-333-333"), QStringLiteral("TR_tiny"));

    receive(players(R"([{"id":123456789,"location":{"x":0,"y":0,"z":0}},
                        {"id":"987-654-321","location":{"x":10,"y":0,"z":0}},
                        {"id":"third","location":{"x":1e400,"y":0,"z":0}},
                        {"id":555555555,"location":{"x":1e400,"y":0,"z":0}},
                        {"id":444444444,"location":{"x":0,"y":0,"z":123456789012345678901}},
                        {"id":333333333,"location":{"x":"1e-400","y":0,"z":-1e-400}},
                        {"id":18446744073709551616,"location":{"x":0,"y":0,"z":0}}])"));
    scene.settle();

    EXPECT_EQ(scene.state->playerCount(), 7);
    EXPECT_EQ(scene.state->playerPositions().size(), 7);
    ASSERT_TRUE(scene.state->playerPositions().find(QStringLiteral("third")));
    EXPECT_EQ(scene.state->playerPositions().find(QStringLiteral("third"))->x, INFINITY);
    EXPECT_TRUE(scene.state->playerPositions().find(QStringLiteral("18446744073709551616")));
    EXPECT_THAT(scene.room->mixerCalls(), UnorderedElementsAre(subscribeCall(QStringLiteral("TR_r")),
                                                               volumeCall(QStringLiteral("TR_r-media"), 1.0),
                                                               subscribeCall(QStringLiteral("TR_tiny")),
                                                               volumeCall(QStringLiteral("TR_tiny-media"), 1.0)));
}

struct EndCase {
    const char* name;
    void (VoiceHomePageState::*handler)();
    const char* status;
};
void PrintTo(const EndCase& row, std::ostream* out)
{
    *out << row.name;
}

class FeedFailure : public PositionsHandlers, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FeedFailure, MarksPositionsAbsentAndSilencesEveryone)
{
    receive(nearby());
    scene.settle();
    ASSERT_TRUE(scene.state->appliedVolumes().contains(QStringLiteral("TR_r-media")));
    scene.room->clearCalls();

    (scene.state.get()->*GetParam().handler)();
    scene.settle();

    EXPECT_EQ(scene.state->statusText(), QString::fromUtf8(GetParam().status));
    EXPECT_EQ(scene.state->positionsUpdatedAt(), std::nullopt);
    // The card keeps the last count and the positions stay, unused.
    EXPECT_EQ(scene.state->playerCount(), 3);
    EXPECT_EQ(scene.state->playerPositions().size(), 2);
    EXPECT_THAT(scene.room->mixerCalls(),
                ElementsAre(volumeCall(QStringLiteral("TR_r-media"), 0.0), unsubscribeCall(QStringLiteral("TR_r"))));

    // Messages after an error still count, and while connected they end the feed's trouble.
    receive(nearby());
    scene.settle();
    EXPECT_TRUE(scene.state->positionsUpdatedAt());
    EXPECT_EQ(scene.state->statusText(), QStringLiteral("Đã kết nối phòng voice"));
    EXPECT_TRUE(scene.state->appliedVolumes().contains(QStringLiteral("TR_r-media")));
}

INSTANTIATE_TEST_SUITE_P(
    Positions, FeedFailure,
    ::testing::Values(EndCase{"Error", &VoiceHomePageState::_handlePositionsError, "Lỗi WebSocket tọa độ"},
                      EndCase{"End", &VoiceHomePageState::_handlePositionsDone, "Mất kết nối tọa độ"}),
    caseName<EndCase>);

TEST_F(PositionsHandlers, NothingChangesOnceTheStateIsDisposed)
{
    scene.state->dispose();
    updates = 0;

    receive(nearby());
    scene.state->_handlePositionsError();
    scene.state->_handlePositionsDone();
    scene.settle();

    EXPECT_EQ(updates, 0);
    EXPECT_EQ(scene.state->playerCount(), 0);
    EXPECT_TRUE(scene.state->playerPositions().isEmpty());
    EXPECT_EQ(scene.state->statusText(), QStringLiteral("Chưa kết nối"));
    EXPECT_THAT(scene.room->mixerCalls(), IsEmpty());
}

} // namespace
} // namespace tesselvoice::test

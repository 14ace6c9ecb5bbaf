#include "app/proximity/positions_message.h"

#include "app/proximity/key_interner.h"

#include <QStringEncoder>

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tesselvoice::positions {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kMessageType = "player_positions";

// Messages up to this size reuse one parser and one buffer for the life of the thread; a larger
// one gets its own, freed with it, so a single huge message does not pin its memory for good.
constexpr size_t kRetainedBytes = 4 * 1024 * 1024;

/// A UTF-8 buffer with the zeroed tail that simdjson reads past the end of the document.
class PaddedBuffer {
public:
    char* reserve(size_t length)
    {
        const size_t needed = length + simdjson::SIMDJSON_PADDING;
        if (needed > m_capacity) {
            m_data = std::make_unique_for_overwrite<char[]>(needed);
            m_capacity = needed;
        }
        return m_data.get();
    }
    void padAfter(size_t length) { std::memset(m_data.get() + length, 0, simdjson::SIMDJSON_PADDING); }
    [[nodiscard]] const char* data() const { return m_data.get(); }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_capacity = 0;
};

struct Decoder {
    simdjson::dom::parser parser;
    PaddedBuffer buffer;
};

Decoder& retainedDecoder()
{
    // The program decodes on its one event loop; a decoder per thread keeps other users (tests,
    // benchmarks) safe without a lock.
    thread_local Decoder decoder;
    return decoder;
}

/// Adds one entry under the text form of `id` (see idText), in UTF-8 without making a QString for
/// the ids the table already knows.
void addEntry(KeyInterner& keys, const element& id, const PlayerPosition& position)
{
    char digits[24];
    switch (id.type()) {
    case element_type::STRING: {
        const std::string_view text = id.get_string().value_unsafe();
        keys.add(
            text, [text] { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }, position);
        return;
    }
    case element_type::INT64: {
        const auto end = std::to_chars(digits, digits + sizeof digits, id.get_int64().value_unsafe()).ptr;
        const std::string_view text(digits, static_cast<size_t>(end - digits));
        keys.add(
            text, [text] { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }, position);
        return;
    }
    case element_type::UINT64: {
        const auto end = std::to_chars(digits, digits + sizeof digits, id.get_uint64().value_unsafe()).ptr;
        const std::string_view text(digits, static_cast<size_t>(end - digits));
        keys.add(
            text, [text] { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }, position);
        return;
    }
    default: {
        // Fractions, booleans, lists and objects: rare enough to make the text first.
        const QString key = idText(id);
        const QByteArray text = key.toUtf8();
        keys.add(
            std::string_view(text.constData(), static_cast<size_t>(text.size())), [&key] { return key; }, position);
        return;
    }
    }
}

/// The values under two keys; a decoded object keeps the last of duplicate keys.
struct TwoFields {
    element first;
    element second;
    bool hasFirst = false;
    bool hasSecond = false;
};
TwoFields lastOf(const simdjson::dom::object& object, std::string_view firstKey, std::string_view secondKey)
{
    TwoFields found;
    for (const auto field : object) {
        // Keys are short: a length check settles most of them without a compare.
        if (field.key.size() == firstKey.size() && field.key == firstKey) {
            found.first = field.value;
            found.hasFirst = true;
        } else if (field.key.size() == secondKey.size() && field.key == secondKey) {
            found.second = field.value;
            found.hasSecond = true;
        }
    }
    return found;
}

std::optional<PositionsMessage> decodeDocument(simdjson::dom::parser& parser, const char* data, size_t length)
{
    element root;
    if (parser.parse(data, length, false).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object top;
    if (root.get_object().get(top) != simdjson::SUCCESS)
        return std::nullopt;

    const TwoFields fields = lastOf(top, "type", "players");
    std::string_view typeText;
    if (!fields.hasFirst || fields.first.get_string().get(typeText) != simdjson::SUCCESS || typeText != kMessageType)
        return std::nullopt;

    PositionsMessage message;
    if (!fields.hasSecond || fields.second.is_null())
        return message;
    simdjson::dom::array list;
    if (fields.second.get_array().get(list) != simdjson::SUCCESS)
        return std::nullopt;

    // Room for every element that could be a whole entry: a list of bare numbers counts many
    // elements in few bytes, none of them entries.
    constexpr size_t kSmallestEntryBytes = 40; // {"id":1,"location":{"x":1,"y":1,"z":1}}
    std::vector<PlayerPositions::Entry> entries;
    entries.reserve(std::min<size_t>(list.size(), length / kSmallestEntryBytes + 1));
    KeyInterner& keys = KeyInterner::forThisThread();
    keys.begin(entries, entries.capacity());
    qsizetype count = 0;
    for (const element item : list) {
        ++count;
        simdjson::dom::object entry;
        if (item.get_object().get(entry) != simdjson::SUCCESS)
            continue;
        const TwoFields parts = lastOf(entry, "id", "location");
        if (!parts.hasFirst || parts.first.is_null() || !parts.hasSecond)
            continue;
        const auto position = parsePosition(parts.second);
        if (!position)
            continue;
        addEntry(keys, parts.first, *position);
    }
    keys.end();
    message.players = PlayerPositions::fromDistinct(std::move(entries));
    // The socket's message limit keeps the count far below the range of an int.
    message.playerCount = static_cast<int>(count);
    return message;
}

std::optional<double> parseAsciiNumber(std::string_view text)
{
    // from_chars takes no leading '+'; a number may still be written with one.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Out of the range of a 64-bit float counts as not readable, like any other bad text.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

/// Decimal digits of an integer; QString::number goes through the locale machinery, which costs
/// more than the rest of an entry on the feed's hot path.
template <class Integer>
QString integerText(Integer value)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::optional<PositionsMessage> decodePositionsMessage(QStringView text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    const auto worstCase = static_cast<size_t>(encoder.requiredSpace(text.size()));
    if (worstCase > kRetainedBytes) {
        auto decoder = std::make_unique<Decoder>();
        char* begin = decoder->buffer.reserve(worstCase);
        const auto length = static_cast<size_t>(encoder.appendToBuffer(begin, text) - begin);
        decoder->buffer.padAfter(length);
        return decodeDocument(decoder->parser, begin, length);
    }
    Decoder& decoder = retainedDecoder();
    char* begin = decoder.buffer.reserve(worstCase);
    const auto length = static_cast<size_t>(encoder.appendToBuffer(begin, text) - begin);
    decoder.buffer.padAfter(length);
    return decodeDocument(decoder.parser, begin, length);
}

std::optional<PositionsMessage> decodePositionsMessage(std::string_view utf8)
{
    auto decode = [utf8](Decoder& decoder) {
        char* begin = decoder.buffer.reserve(utf8.size());
        if (!utf8.empty())
            std::memcpy(begin, utf8.data(), utf8.size());
        decoder.buffer.padAfter(utf8.size());
        return decodeDocument(decoder.parser, begin, utf8.size());
    };
    if (utf8.size() > kRetainedBytes) {
        auto decoder = std::make_unique<Decoder>();
        return decode(*decoder);
    }
    return decode(retainedDecoder());
}

std::optional<PlayerPosition> parsePosition(const element& value)
{
    simdjson::dom::object location;
    if (value.get_object().get(location) != simdjson::SUCCESS)
        return std::nullopt;
    // The last of duplicate keys counts; an absent key reads like null: no coordinate.
    element axes[3];
    bool present[3] = {false, false, false};
    for (const auto field : location) {
        if (field.key.size() != 1)
            continue;
        const int axis = field.key[0] - 'x';
        if (axis >= 0 && axis < 3) {
            axes[axis] = field.value;
            present[axis] = true;
        }
    }
    if (!present[0] || !present[1] || !present[2])
        return std::nullopt;
    const auto x = readCoordinate(axes[0]);
    const auto y = readCoordinate(axes[1]);
    const auto z = readCoordinate(axes[2]);
    if (!x || !y || !z)
        return std::nullopt;
    return PlayerPosition{*x, *y, *z};
}

std::optional<double> readCoordinate(const element& value)
{
    switch (value.type()) {
    case element_type::INT64:
        return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case element_type::STRING:
        return parseNumberText(value.get_string().value_unsafe());
    default:
        return std::nullopt;
    }
}

std::optional<double> parseNumberText(std::string_view text)
{
    while (!text.empty() && isAsciiSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back()))
        text.remove_suffix(1);
    const auto isWide = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    if (!text.empty() && (isWide(text.front()) || isWide(text.back()))) {
        // White space beyond ASCII (a no-break space, an ideographic space...) is dropped too.
        const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
        for (const QChar c : trimmed) {
            if (c.unicode() >= 0x80)
                return std::nullopt;
        }
        const QByteArray ascii = trimmed.toLatin1();
        return parseAsciiNumber(std::string_view(ascii.constData(), static_cast<size_t>(ascii.size())));
    }
    return parseAsciiNumber(text);
}

QString idText(const element& value)
{
    switch (value.type()) {
    case element_type::STRING: {
        const std::string_view text = value.get_string().value_unsafe();
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }
    case element_type::INT64:
        return integerText(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return integerText(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return doubleText(value.get_double().value_unsafe());
    case element_type::BOOL:
        return value.get_bool().value_unsafe() ? QStringLiteral("true") : QStringLiteral("false");
    case element_type::NULL_VALUE:
        return QStringLiteral("null");
    case element_type::ARRAY:
    case element_type::OBJECT:
        return QString::fromStdString(simdjson::minify(value));
    }
    return {};
}

QString doubleText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");

    char buffer[64];
    const double magnitude = std::fabs(value);
    if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
        const std::string_view digits(buffer, static_cast<size_t>(end - buffer));
        QString text = QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size()));
        if (digits.find('.') == std::string_view::npos)
            text += QLatin1String(".0");
        return text;
    }
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view digits(buffer, static_cast<size_t>(end - buffer));
    // to_chars writes at least two exponent digits ("1e-07"); keep only the significant ones.
    const size_t mantissaAndSign = digits.find('e') + 2; // to_chars always writes "e+" or "e-"
    QString text = QString::fromLatin1(digits.data(), static_cast<qsizetype>(mantissaAndSign));
    std::string_view exponent = digits.substr(mantissaAndSign);
    while (exponent.size() > 1 && exponent.front() == '0')
        exponent.remove_prefix(1);
    text += QLatin1String(exponent.data(), static_cast<qsizetype>(exponent.size()));
    return text;
}

} // namespace tesselvoice::positions

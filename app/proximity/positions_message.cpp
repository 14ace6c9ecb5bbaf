#include "app/proximity/positions_message.h"

#include "app/proximity/key_interner.h"

#include <QStringEncoder>

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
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

/// The numbers of a message that simdjson could not read as it was (a number out of the range of a
/// 64-bit float or integer makes it refuse the whole document), as they were written: such a
/// message is read with each number replaced by its index here (see withNumbersReplaced).
using NumberTexts = std::vector<std::string_view>;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// A JSON number, exactly: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t)
{
    size_t i = 0;
    const auto digits = [&] {
        const size_t from = i;
        while (i < t.size() && isDigit(t[i]))
            ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

bool isIntegerText(std::string_view t)
{
    return t.find_first_of(".eE") == std::string_view::npos;
}

/// A decimal number too large or too small in magnitude for a 64-bit float ("1e400", "-1e-400",
/// or 400 digits): ±infinity or ±0.0, from the place of its first significant digit.
double outOfRange(std::string_view t)
{
    const bool negative = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '-' || t.front() == '+'))
        t.remove_prefix(1);
    const size_t exponentAt = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, exponentAt);
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return negative ? -0.0 : 0.0;
    // The power of ten of the first significant digit, plus one.
    long long order =
        first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
    if (exponentAt != std::string_view::npos) {
        std::string_view e = t.substr(exponentAt + 1);
        const bool down = !e.empty() && e.front() == '-';
        if (!e.empty() && (e.front() == '-' || e.front() == '+'))
            e.remove_prefix(1);
        long long exponent = 0;
        for (const char c : e)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL); // far beyond either end
        order += down ? -exponent : exponent;
    }
    const double magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

/// Decimal text ("1.5", "-2", "1e400") as the nearest 64-bit float; beyond the float's range,
/// ±infinity or ±0.0. None when it is not one decimal number.
std::optional<double> decimalValue(std::string_view text)
{
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (end != text.data() + text.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        return outOfRange(text);
    if (error != std::errc())
        return std::nullopt;
    return value;
}

/// A JSON number's text as simdjson reads a number in range: an integer that fits 64 bits exactly,
/// anything else as the nearest 64-bit float (±infinity beyond its range).
double numberValue(std::string_view text)
{
    if (isIntegerText(text)) {
        std::int64_t integer = 0;
        if (const auto r = std::from_chars(text.data(), text.data() + text.size(), integer);
            r.ec == std::errc() && r.ptr == text.data() + text.size())
            return static_cast<double>(integer);
    }
    return decimalValue(text).value_or(0.0); // a JSON number always reads
}

/// The original text of a number of the document, when its numbers were replaced.
std::optional<std::string_view> numberText(const element& value, const NumberTexts* numbers)
{
    std::int64_t index = 0;
    if (!numbers || value.get_int64().get(index) != simdjson::SUCCESS || index < 0 ||
        static_cast<size_t>(index) >= numbers->size())
        return std::nullopt;
    return (*numbers)[static_cast<size_t>(index)];
}

/// `data` with every JSON number outside strings replaced by what `replace` appends for it. Only
/// text that is exactly a JSON number is replaced, so the result is valid JSON exactly when `data`
/// is, the numbers aside.
template <class Replace>
std::string replaceNumbers(const char* data, size_t length, size_t reserve, Replace&& replace)
{
    std::string copy;
    copy.reserve(reserve);
    const auto isDelimiter = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' || c == ']' ||
               c == '{' || c == '}' || c == '"';
    };
    size_t copied = 0;
    size_t i = 0;
    while (i < length) {
        const char c = data[i];
        if (c == '"') {
            // Past the string: its end is the next quote not escaped by a backslash.
            for (++i; i < length && data[i] != '"'; ++i) {
                if (data[i] == '\\')
                    ++i;
            }
            ++i;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < length && !isDelimiter(data[end]))
            ++end;
        const std::string_view token(data + i, end - i);
        if (isJsonNumber(token)) {
            copy.append(data + copied, i - copied);
            replace(copy, token);
            copied = end;
        }
        i = end;
    }
    copy.append(data + copied, length - copied);
    return copy;
}

/// A copy of the document in which every JSON number is replaced by its index in `numbers`, which
/// gets its original text: simdjson reads the copy whatever the magnitude of the numbers. The copy
/// ends in simdjson's padding.
std::string withNumbersReplaced(const char* data, size_t length, NumberTexts& numbers)
{
    std::string copy = replaceNumbers(data, length, length + length / 4 + simdjson::SIMDJSON_PADDING,
                                      [&numbers](std::string& out, std::string_view token) {
                                          char digits[24];
                                          const auto last =
                                              std::to_chars(digits, digits + sizeof digits, numbers.size()).ptr;
                                          out.append(digits, static_cast<size_t>(last - digits));
                                          numbers.push_back(token);
                                      });
    copy.append(simdjson::SIMDJSON_PADDING, '\0');
    return copy;
}

/// Compact JSON of a list or object read from the copy, with its numbers as simdjson writes them
/// (or, out of its range, as they were written): what idText gives for it in a message read whole.
QString minifiedWithNumbers(const element& value, const NumberTexts& numbers)
{
    const std::string withIndexes = simdjson::minify(value);
    const std::string text =
        replaceNumbers(withIndexes.data(), withIndexes.size(), withIndexes.size(),
                       [&numbers](std::string& out, std::string_view token) {
                           size_t index = 0;
                           std::from_chars(token.data(), token.data() + token.size(), index);
                           const std::string_view original = index < numbers.size() ? numbers[index] : token;
                           simdjson::dom::parser parser;
                           element number;
                           if (parser.parse(simdjson::padded_string(original)).get(number) == simdjson::SUCCESS)
                               out += simdjson::minify(number);
                           else
                               out.append(original);
                       });
    return QString::fromStdString(text);
}

/// The text form of an id that is a number, from the text it was written with: an integer that
/// fits 64 bits as its decimal digits (as simdjson would give it), a longer one as the digits
/// written, a number with a fraction or an exponent in its fractional form.
QString numberIdText(std::string_view text)
{
    if (isIntegerText(text)) {
        std::int64_t integer = 0;
        if (const auto r = std::from_chars(text.data(), text.data() + text.size(), integer);
            r.ec == std::errc() && r.ptr == text.data() + text.size()) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, integer).ptr;
            return QString::fromLatin1(digits, static_cast<qsizetype>(end - digits));
        }
        std::uint64_t positive = 0;
        if (const auto r = std::from_chars(text.data(), text.data() + text.size(), positive);
            r.ec == std::errc() && r.ptr == text.data() + text.size()) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, positive).ptr;
            return QString::fromLatin1(digits, static_cast<qsizetype>(end - digits));
        }
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }
    return doubleText(numberValue(text));
}

/// Reads a coordinate into `out`; false when the value is not readable. (Plain out-parameters:
/// an optional double copied on the hot path costs a stalled load, written as a value and a flag
/// and read back whole.)
inline bool coordinateOf(const element& value, double& out)
{
    switch (value.type()) {
    case element_type::INT64:
        out = static_cast<double>(value.get_int64().value_unsafe());
        return true;
    case element_type::UINT64:
        out = static_cast<double>(value.get_uint64().value_unsafe());
        return true;
    case element_type::DOUBLE:
        out = value.get_double().value_unsafe();
        return true;
    case element_type::STRING: {
        const auto number = parseNumberText(value.get_string().value_unsafe());
        out = number.value_or(0.0);
        return number.has_value();
    }
    default:
        return false;
    }
}

inline bool readCoordinateOf(const element& value, const NumberTexts* numbers, double& out)
{
    if (numbers && value.is_number()) {
        const auto text = numberText(value, numbers);
        if (!text)
            return false;
        out = numberValue(*text);
        return true;
    }
    return coordinateOf(value, out);
}

// The walks below read each value where the iteration finds it: a decoded element copied aside
// and read later costs a stalled load per copy as well, which with the optional results made up
// most of the time spent on a message beyond simdjson's own parse.
inline bool parsePositionOf(const element& value, const NumberTexts* numbers, PlayerPosition& out)
{
    simdjson::dom::object location;
    if (value.get_object().get(location) != simdjson::SUCCESS)
        return false;
    // The last of duplicate keys counts; an absent key reads like null: no coordinate.
    double axes[3] = {0, 0, 0};
    bool readable[3] = {false, false, false};
    for (const auto field : location) {
        if (field.key.size() != 1)
            continue;
        const int axis = field.key[0] - 'x';
        if (axis >= 0 && axis < 3)
            readable[axis] = readCoordinateOf(field.value, numbers, axes[axis]);
    }
    if (!readable[0] || !readable[1] || !readable[2])
        return false;
    out = PlayerPosition{axes[0], axes[1], axes[2]};
    return true;
}

/// `key == name` for the short names of the format: with the length known when compiling, the
/// compare is one or two loads, not a call to memcmp nor a loop over the bytes.
template <size_t N>
inline bool isKey(std::string_view key, const char (&name)[N])
{
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

/// An "id" as the walk found it: the common kinds as plain values, read where the iteration
/// finds them; any other kind as its element.
struct IdValue {
    element_type type = element_type::NULL_VALUE;
    std::string_view string;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    element other;

    void read(const element& value)
    {
        type = value.type();
        switch (type) {
        case element_type::STRING:
            string = value.get_string().value_unsafe();
            break;
        case element_type::INT64:
            integer = value.get_int64().value_unsafe();
            break;
        case element_type::UINT64:
            unsignedInteger = value.get_uint64().value_unsafe();
            break;
        case element_type::NULL_VALUE:
            break;
        default:
            other = value;
            break;
        }
    }
};

/// Adds one entry under the text form of `id` (see idText), in UTF-8 without making a QString for
/// the ids the table already knows.
void addEntry(KeyInterner& keys, const IdValue& id, const PlayerPosition& position, const NumberTexts* numbers)
{
    char digits[24];
    if (numbers &&
        (id.type == element_type::INT64 || id.type == element_type::UINT64 || id.type == element_type::DOUBLE)) {
        // Every number of the document is the index of its text.
        const size_t index =
            id.type == element_type::INT64 ? static_cast<size_t>(id.integer) : static_cast<size_t>(id.unsignedInteger);
        if (id.type == element_type::DOUBLE || index >= numbers->size())
            return;
        const std::optional<std::string_view> text = (*numbers)[index];
        const QString key = numberIdText(*text);
        const QByteArray utf8 = key.toUtf8();
        keys.add(
            std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), [&key] { return key; }, position);
        return;
    }
    switch (id.type) {
    case element_type::STRING: {
        const std::string_view text = id.string;
        keys.add(
            text, [text] { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }, position);
        return;
    }
    case element_type::INT64:
        keys.addInteger(id.integer, position);
        return;
    case element_type::UINT64: {
        const auto end = std::to_chars(digits, digits + sizeof digits, id.unsignedInteger).ptr;
        const std::string_view text(digits, static_cast<size_t>(end - digits));
        keys.add(
            text, [text] { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }, position);
        return;
    }
    default: {
        // Fractions, booleans, lists and objects: rare enough to make the text first.
        const bool nested = id.type == element_type::ARRAY || id.type == element_type::OBJECT;
        const QString key = numbers && nested ? minifiedWithNumbers(id.other, *numbers) : idText(id.other);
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

std::optional<PositionsMessage> decodeRoot(const element& root, size_t length, const NumberTexts* numbers)
{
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
    KeyInterner& keys = KeyInterner::forThisThread();
    const size_t expected = std::min<size_t>(list.size(), length / kSmallestEntryBytes + 1);
    std::vector<PlayerPositions::Entry> entries = keys.takeSpare();
    entries.reserve(expected);
    keys.begin(entries, expected);
    qsizetype count = 0;
    for (const element item : list) {
        ++count;
        simdjson::dom::object entry;
        if (item.get_object().get(entry) != simdjson::SUCCESS)
            continue;
        // The last of duplicate keys counts.
        IdValue id; // null when absent
        PlayerPosition position;
        bool located = false;
        for (const auto field : entry) {
            if (isKey(field.key, "id"))
                id.read(field.value);
            else if (isKey(field.key, "location"))
                located = parsePositionOf(field.value, numbers, position);
        }
        if (id.type == element_type::NULL_VALUE || !located)
            continue;
        addEntry(keys, id, position, numbers);
    }
    keys.end();
    message.players = PlayerPositions::fromDistinct(std::move(entries));
    // The socket's message limit keeps the count far below the range of an int.
    message.playerCount = static_cast<int>(count);
    return message;
}

/// The code unit of a `\uXXXX` escape whose backslash is at `at`, or -1.
int escapedUnit(std::string_view text, size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    unsigned unit = 0;
    const char* digits = text.data() + at + 2;
    const auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
    return error == std::errc() && end == digits + 4 ? static_cast<int>(unit) : -1;
}

/// Writes U+FFFD over every escape of half a surrogate pair that has no other half, in place (the
/// escapes are of one length); says whether it found one. JSON allows them, and a sender that cuts
/// a name in the middle of an emoji writes them, but simdjson refuses the whole document.
bool replaceLoneSurrogates(std::string& text, size_t length)
{
    const std::string_view view(text.data(), length);
    bool replaced = false;
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = view[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\')
            continue;
        const int unit = escapedUnit(view, i);
        if (unit < 0xD800 || unit > 0xDFFF) {
            ++i; // the escaped character (of a \u escape, the digits are passed over next)
            continue;
        }
        const int next = unit <= 0xDBFF ? escapedUnit(view, i + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11; // a whole pair
            continue;
        }
        text.replace(i, 6, "\\uFFFD");
        replaced = true;
        i += 5;
    }
    return replaced;
}

std::optional<PositionsMessage> decodeDocument(simdjson::dom::parser& parser, const char* data, size_t length);

std::optional<PositionsMessage> decodeWithNumberTexts(const char* data, size_t length)
{
    // A parser of its own: the copy may be larger than the message, and is rare.
    NumberTexts numbers;
    std::string copy = withNumbersReplaced(data, length, numbers);
    const size_t copyLength = copy.size() - simdjson::SIMDJSON_PADDING;
    simdjson::dom::parser own;
    element root;
    auto error = own.parse(copy.data(), copyLength, false).get(root);
    if (error == simdjson::STRING_ERROR && replaceLoneSurrogates(copy, copyLength))
        error = own.parse(copy.data(), copyLength, false).get(root);
    if (error != simdjson::SUCCESS)
        return std::nullopt;
    return decodeRoot(root, length, &numbers);
}

/// The message again with its lone surrogates replaced, or nothing when it has none (then the
/// string error is of another kind, and the message is no JSON).
std::optional<PositionsMessage> decodeWithoutLoneSurrogates(simdjson::dom::parser& parser, const char* data,
                                                            size_t length)
{
    std::string copy(data, length);
    copy.append(simdjson::SIMDJSON_PADDING, '\0');
    if (!replaceLoneSurrogates(copy, length))
        return std::nullopt;
    return decodeDocument(parser, copy.data(), length);
}

std::optional<PositionsMessage> decodeDocument(simdjson::dom::parser& parser, const char* data, size_t length)
{
    // A feed's messages differ in length a little from one to the next. Grown to the exact length,
    // the parser would free and take its memory again (eight bytes of tape for every byte of text)
    // each time a message is a few bytes longer than any before it; grown with some room, it does
    // so rarely. A failure here is left to the parse, which grows the parser itself or reports it.
    if (parser.capacity() < length) {
        const size_t roomy = std::min(length + length / 16, parser.max_capacity());
        if (parser.allocate(roomy, parser.max_depth()) == simdjson::SUCCESS)
            std::ignore = parser.doc.allocate(roomy);
    }
    element root;
    const auto error = parser.parse(data, length, false).get(root);
    if (error == simdjson::SUCCESS)
        return decodeRoot(root, length, nullptr);
    if (error == simdjson::STRING_ERROR)
        return decodeWithoutLoneSurrogates(parser, data, length);
    if (error != simdjson::NUMBER_ERROR)
        return std::nullopt;
    // A number simdjson cannot hold (or one that is no number at all): read it again with every
    // number replaced, so that one out-of-range number affects only the element it is in.
    return decodeWithNumberTexts(data, length);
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
    // Beyond the range of a 64-bit float: ±infinity, or ±0.0 for a magnitude too small.
    return decimalValue(text);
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

std::optional<PositionsMessage> decodePositionsMessage(PaddedUtf8 utf8)
{
    static_assert(PaddedUtf8::kPadding >= simdjson::SIMDJSON_PADDING);
    if (utf8.bytes.size() > kRetainedBytes) {
        auto decoder = std::make_unique<Decoder>();
        return decodeDocument(decoder->parser, utf8.bytes.data(), utf8.bytes.size());
    }
    return decodeDocument(retainedDecoder().parser, utf8.bytes.data(), utf8.bytes.size());
}

void recycleEntries(PlayerPositions positions)
{
    KeyInterner::forThisThread().recycle(std::move(positions).takeEntries());
}

std::optional<PositionsMessage> decodeReadingNumbersAsText(std::string_view utf8)
{
    return decodeWithNumberTexts(utf8.data(), utf8.size());
}

std::optional<PlayerPosition> parsePosition(const element& value)
{
    PlayerPosition position;
    return parsePositionOf(value, nullptr, position) ? std::optional(position) : std::nullopt;
}

std::optional<double> readCoordinate(const element& value)
{
    double coordinate = 0;
    return coordinateOf(value, coordinate) ? std::optional(coordinate) : std::nullopt;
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

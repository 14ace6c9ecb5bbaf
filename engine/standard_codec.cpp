/*
 * Converts channel values, method calls and answers to bytes and back. Encoding appends to one
 * output array through the recursive writeValue(), while decoding moves a Reader's single position
 * forward through the message. The method codec puts several values back to back with no count
 * between them, so they must be read in the order they were written. Malformed input ends in a
 * CodecError, and the decode functions also refuse bytes left after the last expected value.
 */
#include "engine/standard_codec.h"

#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tesselvoice::engine {
namespace {

// These numbers are the wire format, so both ends of a channel must agree on them. A tag not
// listed here is refused by Reader::value().
enum Tag : std::uint8_t { Null = 0, True = 1, False = 2, Int64 = 4, Float64 = 6, String = 7, List = 12, Map = 13 };

// Writes the shortest form that fits: 253 becomes FD, 254 becomes FE FE 00, 300 becomes FE 2C 01
// and 70000 becomes FF 70 11 01 00. The values 254 and 255 mark the longer forms, which is why a
// single byte stops at 253.
void writeSize(QByteArray& out, std::size_t size)
{
    if (size < 254) {
        out.append(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.append(static_cast<char>(254));
        out.append(static_cast<char>(size & 0xFF));
        out.append(static_cast<char>((size >> 8) & 0xFF));
    } else {
        out.append(static_cast<char>(255));
        for (int i = 0; i < 4; ++i)
            out.append(static_cast<char>((size >> (8 * i)) & 0xFF));
    }
}

// Copies the raw bits, so a double keeps its exact pattern, then emits the lowest byte first. The
// integer 1 becomes 01 followed by seven zero bytes. Both callers pass eight-byte types.
template <class T>
void writeLittleEndian(QByteArray& out, T value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.append(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void writeValue(QByteArray& out, const EncodableValue& value)
{
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                out.append(static_cast<char>(Null));
            } else if constexpr (std::is_same_v<V, bool>) {
                out.append(static_cast<char>(v ? True : False));
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out.append(static_cast<char>(Int64));
                writeLittleEndian(out, v);
            } else if constexpr (std::is_same_v<V, double>) {
                out.append(static_cast<char>(Float64));
                writeLittleEndian(out, v);
            } else if constexpr (std::is_same_v<V, QString>) {
                // Converted first because the size counts UTF-8 bytes, not QString units: "é" is
                // one unit but is written as 07 02 C3 A9.
                const QByteArray utf8 = v.toUtf8();
                out.append(static_cast<char>(String));
                writeSize(out, static_cast<std::size_t>(utf8.size()));
                out.append(utf8);
            } else if constexpr (std::is_same_v<V, EncodableList>) {
                out.append(static_cast<char>(List));
                writeSize(out, v.size());
                for (const auto& item : v)
                    writeValue(out, item);
            } else {
                out.append(static_cast<char>(Map));
                // Counts pairs, not single values: a map of three entries writes 3 and then six
                // values, key before item.
                writeSize(out, v.size());
                for (const auto& [key, item] : v) {
                    writeValue(out, key);
                    writeValue(out, item);
                }
            }
        },
        value.variant());
}

// A cursor over bytes it does not own, so the array must outlive it. Reads call need() before
// touching data, which keeps m_pos from passing m_size.
class Reader {
public:
    explicit Reader(const QByteArray& bytes)
        : m_data(reinterpret_cast<const std::uint8_t*>(bytes.constData())),
          m_size(static_cast<std::size_t>(bytes.size()))
    {
    }

    [[nodiscard]] bool atEnd() const { return m_pos == m_size; }

    std::uint8_t byte()
    {
        need(1);
        return m_data[m_pos++];
    }

    // Reverses writeSize(): FE 2C 01 gives 0x2C + (1 << 8) = 300. Longer forms of small sizes are
    // accepted too, so FE 05 00 reads as 5.
    std::size_t size()
    {
        const std::uint8_t first = byte();
        if (first < 254)
            return first;
        const int bytes = first == 254 ? 2 : 4;
        need(static_cast<std::size_t>(bytes));
        std::size_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::size_t>(m_data[m_pos++]) << (8 * i);
        return value;
    }

    template <class T>
    T number()
    {
        need(sizeof(T));
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bits |= static_cast<std::uint64_t>(m_data[m_pos++]) << (8 * i);
        T value;
        std::memcpy(&value, &bits, sizeof(T));
        return value;
    }

    // Reads one complete value, calling itself for list and map contents. The outermost value has
    // depth 0 and depth 64 is still accepted; the limit bounds how far a message can drive the
    // recursion.
    EncodableValue value(int depth)
    {
        if (depth > StandardCodec::kMaxDepth)
            throw CodecError("message nests deeper than the codec allows");
        switch (byte()) {
        case Null:
            return {};
        case True:
            return true;
        case False:
            return false;
        case Int64:
            return number<std::int64_t>();
        case Float64:
            return number<double>();
        case String: {
            const std::size_t length = size();
            // Checked before the view is built, so that it cannot reach past the message.
            need(length);
            // Stateless: a sequence cut short at the end of the text is an error, not a state
            // kept for a next call that never comes. A U+FEFF at the start is part of the text.
            QStringDecoder decoder(QStringDecoder::Utf8,
                                   QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
            QString text = decoder.decode(QByteArrayView(m_data + m_pos, static_cast<qsizetype>(length)));
            if (decoder.hasError())
                throw CodecError("text in message is not valid UTF-8");
            m_pos += length;
            return text;
        }
        case List: {
            const std::size_t count = size();
            need(count); // every element takes at least one byte
            EncodableList list;
            list.reserve(reservable(count, sizeof(EncodableValue)));
            for (std::size_t i = 0; i < count; ++i)
                list.push_back(value(depth + 1));
            return list;
        }
        case Map: {
            const std::size_t count = size();
            // A key and an item take at least one byte each, so a count of 3 needs 6 bytes left.
            need(count * 2);
            EncodableMap map;
            map.reserve(reservable(count, sizeof(EncodableMap::value_type)));
            for (std::size_t i = 0; i < count; ++i) {
                // Read in separate statements because C++ does not fix the order in which function
                // arguments are evaluated. Duplicate keys are kept.
                EncodableValue key = value(depth + 1);
                EncodableValue item = value(depth + 1);
                map.emplace_back(std::move(key), std::move(item));
            }
            return map;
        }
        default:
            throw CodecError("message holds an unknown value type");
        }
    }

private:
    void need(std::size_t n) const
    {
        // Compares with the bytes left instead of adding n to m_pos, a sum that could wrap for a
        // huge n.
        if (n > m_size - m_pos)
            throw CodecError("message ends before its value does");
    }

    // How many of `count` elements to reserve room for up front. A count is only a claim: the
    // room reserved over the whole message stays within the message's own size, and a list
    // that really is longer grows as its elements arrive.
    std::size_t reservable(std::size_t count, std::size_t elementSize)
    {
        // With a budget of 1000 bytes and 40-byte elements, a claimed count of 100 reserves 25 and
        // uses the budget up; lists nested inside then reserve nothing and grow by push_back.
        const std::size_t elements = std::min(count, m_reserveBudget / elementSize);
        m_reserveBudget -= elements * elementSize;
        return elements;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    // Must stay declared after m_size, since members are initialised in declaration order.
    std::size_t m_reserveBudget = m_size;
};

} // namespace

QByteArray StandardCodec::encode(const EncodableValue& value)
{
    QByteArray out;
    writeValue(out, value);
    return out;
}

EncodableValue StandardCodec::decode(const QByteArray& bytes)
{
    Reader reader(bytes);
    EncodableValue value = reader.value(0);
    if (!reader.atEnd())
        throw CodecError("message has bytes after its value");
    return value;
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call)
{
    // The name "go" with null arguments gives 07 02 67 6F 00; absent arguments still take their
    // one null byte.
    QByteArray out;
    writeValue(out, call.method);
    writeValue(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes)
{
    Reader reader(bytes);
    EncodableValue method = reader.value(0);
    // Tested before as(), which would otherwise throw std::bad_variant_access, an exception that
    // handlers for CodecError do not catch.
    if (!method.is<QString>())
        throw CodecError("method call does not start with a method name");
    EncodableValue arguments = reader.value(0);
    if (!reader.atEnd())
        throw CodecError("message has bytes after its value");
    return {method.as<QString>(), std::move(arguments)};
}

QByteArray StandardMethodCodec::encodeResult(const MethodResult& result)
{
    QByteArray out;
    switch (result.kind) {
    case MethodResult::Kind::Success:
        out.append(static_cast<char>(0));
        writeValue(out, result.value);
        break;
    case MethodResult::Kind::Error:
        out.append(static_cast<char>(1));
        writeValue(out, result.errorCode);
        writeValue(out, result.errorMessage);
        writeValue(out, result.errorDetails);
        break;
    case MethodResult::Kind::NotImplemented:
        // Leaves the array empty. The other kinds write at least two bytes, so the three cannot be
        // confused.
        break;
    }
    return out;
}

MethodResult StandardMethodCodec::decodeResult(const QByteArray& bytes)
{
    // Must come before the first read, which would throw on an empty message.
    if (bytes.isEmpty())
        return MethodResult::notImplemented();
    Reader reader(bytes);
    // This byte is the kind of answer, not a value tag, although 0 and 1 also occur as tags.
    const std::uint8_t kind = reader.byte();
    MethodResult result;
    if (kind == 0) {
        result = MethodResult::success(reader.value(0));
    } else if (kind == 1) {
        EncodableValue code = reader.value(0);
        EncodableValue message = reader.value(0);
        EncodableValue details = reader.value(0);
        // The code must be text, but the message may be null and then becomes an empty QString.
        // Details can be any value.
        if (!code.is<QString>() || !(message.is<QString>() || message.isNull()))
            throw CodecError("error answer without a code");
        result = MethodResult::error(code.as<QString>(), message.isNull() ? QString() : message.as<QString>(),
                                     std::move(details));
    } else {
        throw CodecError("answer of an unknown kind");
    }
    if (!reader.atEnd())
        throw CodecError("message has bytes after its value");
    return result;
}

} // namespace tesselvoice::engine

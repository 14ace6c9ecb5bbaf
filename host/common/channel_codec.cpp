/*
 * Turns channel values into tagged bytes and back. Writing recurses through writeValue(), which
 * appends to one buffer; reading recurses through Reader, whose cursor only moves forward and
 * which throws CodecError at the first thing it cannot accept. A method call or an error answer is
 * several values set end to end with no separator, so they must be read in the order they were
 * written. Decoding ends with a check that no bytes are left.
 */
#include "host/common/channel_codec.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace tesselvoice::host::channel_codec {
namespace {

// These numbers are the bytes on the wire, so they cannot be renumbered. Reader::value() refuses
// the numbers in the gaps.
enum Tag : std::uint8_t { Null = 0, True = 1, False = 2, Int64 = 4, Float64 = 6, String = 7, List = 12, Map = 13 };

// 253 still fits the one-byte form; 254 becomes 254, 0xFE, 0x00; 300 (0x012C) becomes 254, 0x2C,
// 0x01; 70000 becomes 255, 0x70, 0x11, 0x01, 0x00.
void writeSize(Bytes& out, std::size_t size)
{
    if (size < 254) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(254);
        out.push_back(static_cast<std::uint8_t>(size & 0xFF));
        out.push_back(static_cast<std::uint8_t>((size >> 8) & 0xFF));
    } else {
        out.push_back(255);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF));
    }
}

template <class T>
void writeLittleEndian(Bytes& out, T value)
{
    // memcpy keeps the bit pattern of a double instead of converting its value: 1.0 is
    // 0x3FF0000000000000 and goes out as six zero bytes, 0xF0, 0x3F. T can be at most eight bytes
    // wide.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF));
}

// Writes the tag, then the payload, depth first: a list of null and true gives 12, 2, 0, 1.
void writeValue(Bytes& out, const ChannelValue& value)
{
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                out.push_back(Null);
            } else if constexpr (std::is_same_v<V, bool>) {
                out.push_back(v ? True : False);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out.push_back(Int64);
                writeLittleEndian(out, v);
            } else if constexpr (std::is_same_v<V, double>) {
                out.push_back(Float64);
                writeLittleEndian(out, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                out.push_back(String);
                writeSize(out, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<V, ChannelList>) {
                out.push_back(List);
                writeSize(out, v.size());
                for (const auto& item : v)
                    writeValue(out, item);
            } else {
                // ChannelMap is the one alternative left, so a type added to ChannelValue::Variant
                // needs its own branch above or it lands here.
                out.push_back(Map);
                writeSize(out, v.size());
                for (const auto& [key, item] : v) {
                    writeValue(out, key);
                    writeValue(out, item);
                }
            }
        },
        value.variant());
}

// Well-formed UTF-8 as the engine's decoder accepts it: no overlong forms, no surrogates, nothing
// past U+10FFFF, no sequence cut short.
bool isUtf8(const std::uint8_t* text, std::size_t length)
{
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t point = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: 0xC0 0xAF
        // gives 0x2F, which is below 0x80.
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, point = lead & 0x1Fu, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, point = lead & 0x0Fu, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, point = lead & 0x07u, least = 0x10000;
        } else {
            return false;
        }
        // i is below length, so the subtraction cannot wrap. The loop below relies on this check
        // to stay inside the text.
        if (extra > length - i - 1)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = text[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3Fu);
        }
        // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9 and passes. 0xED 0xA0 0x80 gives 0xD800, a
        // surrogate, and 0xF4 0x90 0x80 0x80 gives 0x110000; both are refused.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// A cursor over bytes it does not own: they must stay alive and unchanged while it reads. m_pos
// never passes m_size.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : m_data(bytes.data()), m_size(bytes.size()) {}

    [[nodiscard]] bool atEnd() const { return m_pos == m_size; }

    std::uint8_t byte()
    {
        need(1);
        return m_data[m_pos++];
    }

    // The reverse of writeSize(), though a longer form than needed is accepted too: 254, 5, 0
    // reads as 5. The result is not compared with the bytes left; callers do that with need().
    std::size_t size()
    {
        const std::uint8_t first = byte();
        if (first < 254)
            return first;
        const std::size_t bytes = first == 254 ? 2 : 4;
        need(bytes);
        std::size_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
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

    // Reads one value and leaves the cursor just after it. The outermost value has depth 0, so a
    // list at depth 64 is accepted only when empty: its first element would be at depth 65. The
    // limit bounds the recursion a message can cause.
    ChannelValue value(int depth)
    {
        if (depth > kMaxDepth)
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
            std::size_t length = size();
            need(length);
            const std::uint8_t* text = m_data + m_pos;
            if (!isUtf8(text, length))
                throw CodecError("text in message is not valid UTF-8");
            m_pos += length;
            return std::string(reinterpret_cast<const char*>(text), length);
        }
        case List: {
            const std::size_t count = size();
            need(count); // every element takes at least one byte
            ChannelList list;
            list.reserve(reservable(count, sizeof(ChannelValue)));
            for (std::size_t i = 0; i < count; ++i)
                list.push_back(value(depth + 1));
            return list;
        }
        case Map: {
            const std::size_t count = size();
            // An entry takes at least two bytes, the tag of its key and the tag of its item.
            need(count * 2);
            ChannelMap map;
            map.reserve(reservable(count, sizeof(ChannelMap::value_type)));
            for (std::size_t i = 0; i < count; ++i) {
                // Two statements, because the order in which function arguments are evaluated is
                // not fixed and the key comes first in the bytes. Keys may be of any type, and
                // duplicates are kept.
                ChannelValue key = value(depth + 1);
                ChannelValue item = value(depth + 1);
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
        // Compared with the bytes left rather than as m_pos + n, which could wrap for a large n.
        if (n > m_size - m_pos)
            throw CodecError("message ends before its value does");
    }

    // How many of `count` elements to reserve room for up front. A count is only a claim: the
    // room reserved over the whole message stays within the message's own size, and a list
    // that really is longer grows as its elements arrive.
    std::size_t reservable(std::size_t count, std::size_t elementSize)
    {
        // With 1000 bytes of budget and 40-byte elements, a claimed count of a million reserves
        // 25. Nested lists and maps draw on the same budget; once it is spent this gives 0 and the
        // containers grow as they are filled.
        const std::size_t elements = std::min(count, m_reserveBudget / elementSize);
        m_reserveBudget -= elements * elementSize;
        return elements;
    }

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    // Must stay declared after m_size, since members are initialized in declaration order.
    std::size_t m_reserveBudget = m_size;
};

void expectEnd(const Reader& reader)
{
    if (!reader.atEnd())
        throw CodecError("message has bytes after its value");
}

} // namespace

Bytes encode(const ChannelValue& value)
{
    Bytes out;
    writeValue(out, value);
    return out;
}

ChannelValue decode(const Bytes& bytes)
{
    Reader reader(bytes);
    ChannelValue value = reader.value(0);
    expectEnd(reader);
    return value;
}

Bytes encodeMethodCall(const MethodCall& call)
{
    Bytes out;
    writeValue(out, call.method);
    writeValue(out, call.arguments);
    return out;
}

MethodCall decodeMethodCall(const Bytes& bytes)
{
    Reader reader(bytes);
    ChannelValue method = reader.value(0);
    const auto* name = method.getIf<std::string>();
    if (!name)
        throw CodecError("method call does not start with a method name");
    // Arguments must be present even when there are none to pass: null still takes its one tag
    // byte. name points into method, which therefore has to live until the return copies the text.
    ChannelValue arguments = reader.value(0);
    expectEnd(reader);
    return {*name, std::move(arguments)};
}

Bytes encodeResult(const MethodResult& result)
{
    Bytes out;
    switch (result.kind) {
    case MethodResult::Kind::Success:
        out.push_back(0);
        writeValue(out, result.value);
        break;
    case MethodResult::Kind::Error:
        out.push_back(1);
        writeValue(out, result.errorCode);
        writeValue(out, result.errorMessage);
        writeValue(out, result.errorDetails);
        break;
    // Writes nothing: the empty buffer is itself the answer, and decodeResult() tests for it
    // before it reads a kind byte.
    case MethodResult::Kind::NotImplemented:
        break;
    }
    return out;
}

MethodResult decodeResult(const Bytes& bytes)
{
    if (bytes.empty())
        return MethodResult::notImplemented();
    Reader reader(bytes);
    const std::uint8_t kind = reader.byte();
    MethodResult result;
    if (kind == 0) {
        result = MethodResult::success(reader.value(0));
    } else if (kind == 1) {
        ChannelValue code = reader.value(0);
        ChannelValue message = reader.value(0);
        ChannelValue details = reader.value(0);
        const auto* codeText = code.getIf<std::string>();
        const auto* messageText = message.getIf<std::string>();
        // A null message is accepted and becomes empty text, while the code must be text. The
        // details may be any value.
        if (!codeText || !(messageText || message.isNull()))
            throw CodecError("error answer without a code");
        result = MethodResult::error(*codeText, messageText ? *messageText : std::string(), std::move(details));
    } else {
        throw CodecError("answer of an unknown kind");
    }
    expectEnd(reader);
    return result;
}

} // namespace tesselvoice::host::channel_codec

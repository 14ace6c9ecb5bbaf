#pragma once

// The feed's usual message, read in one pass over its text: "type" and "players" once each, every
// player an object with "id" (a string, or an integer without a sign that fits 64 bits) and
// "location" once each, the location's "x", "y" and "z" once each as numbers or strings. Such a
// message is read without building simdjson's whole document first, which costs about half as
// much. The reader gives up on anything else, and the caller then reads the message whole, which
// decides every other case (and every malformed text) as it always has.

// This header is included by the file made for AVX2 (positions_quick.cpp): it includes nothing
// beyond the few standard headers it needs, so that no other code is made for that processor there.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tesselvoice::positions {

/// One player of the usual message.
struct QuickEntry {
    bool integer = false;
    std::string_view text;   // the id, unescaped, when it is a string (valid until the next read)
    std::int64_t number = 0; // the id, when it is an integer
    double x = 0;
    double y = 0;
    double z = 0;
};

class QuickReader {
public:
    QuickReader() = default;
    ~QuickReader();
    QuickReader(const QuickReader&) = delete;
    QuickReader& operator=(const QuickReader&) = delete;

    /// Whether this processor runs the reader (on x86-64, one with AVX2: the code simdjson's
    /// header makes for this way of reading is for one kind of processor only). Answered outside
    /// the file made for AVX2.
    [[nodiscard]] static bool available();

    /// Reads `length` bytes at `data`, followed by simdjson's padding, handing each player to
    /// `add` in the order of the list; false when the message is not of the usual shape, perhaps
    /// after some players were handed over.
    template <class Add>
    bool read(const char* data, size_t length, Add& add)
    {
        return readWith(
            data, length, [](void* context, const QuickEntry& entry) { (*static_cast<Add*>(context))(entry); },
            &add);
    }

private:
    // The parser is made by the first read, so that a processor without AVX2 runs none of the code
    // made for it, not even to make or free an empty parser.
    struct Parser;
    bool readWith(const char* data, size_t length, void (*add)(void*, const QuickEntry&), void* context);
    static void destroy(Parser* parser);

    Parser* m_parser = nullptr;
};

} // namespace tesselvoice::positions

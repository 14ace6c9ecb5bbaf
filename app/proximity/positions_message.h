#pragma once

// Reading one message of the positions feed: the JSON format the server pushes, decoded with
// simdjson on the feed's hot path. Pure functions; the state's message handler applies the result.

#include "app/proximity/player_position.h"

#include <QString>
#include <QStringView>

#include <cstddef>
#include <optional>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace tesselvoice::positions {

/// What an accepted "player_positions" message carries.
struct PositionsMessage {
    PlayerPositions players; // the elements that passed, by the text form of their "id"
    int playerCount = 0;     // every element of the players list, skipped ones included
};

/// Decodes one text frame. None when the whole message is to be ignored: not JSON, not an object,
/// "type" not "player_positions", or "players" neither absent, null nor a list.
[[nodiscard]] std::optional<PositionsMessage> decodePositionsMessage(QStringView text);
/// The same, for UTF-8 bytes.
[[nodiscard]] std::optional<PositionsMessage> decodePositionsMessage(std::string_view utf8);

/// UTF-8 bytes followed, in the same buffer, by kPadding zero bytes: decoded where they are,
/// without a copy.
struct PaddedUtf8 {
    static constexpr size_t kPadding = 64;
    std::string_view bytes;
};
[[nodiscard]] std::optional<PositionsMessage> decodePositionsMessage(PaddedUtf8 utf8);

/// Gives this thread's decoder the positions of a message that is done with: the next message's
/// entries are written over them, keeping the keys that are at the same place again.
void recycleEntries(PlayerPositions positions);

/// The same as decodePositionsMessage, but always the way a message with a number out of the range
/// of simdjson is read: from a copy in which each number is replaced by its index among the
/// numbers' original texts. For tests, which hold the two ways to one result.
[[nodiscard]] std::optional<PositionsMessage> decodeReadingNumbersAsText(std::string_view utf8);

/// A position from a "location" value: an object whose "x", "y" and "z" all read as numbers.
[[nodiscard]] std::optional<PlayerPosition> parsePosition(const simdjson::dom::element& value);

/// A player's key from an "id" value: a string unchanged, an integer as its decimal digits, a
/// number with a fraction or an exponent in its shortest round-trip form (see doubleText), true
/// and false as those words, a list or object as compact JSON.
[[nodiscard]] QString idText(const simdjson::dom::element& value);

/// A coordinate: a JSON number as a 64-bit float, or a string holding a number once white space
/// at both ends is dropped. Anything else (null, booleans, lists, objects) reads as none.
[[nodiscard]] std::optional<double> readCoordinate(const simdjson::dom::element& value);

/// Reads text as a floating-point number: white space at both ends dropped, then the whole rest
/// must be one decimal number ("1.5", "-2", ".5", "1e3", "+4") or NaN / Infinity in any case.
[[nodiscard]] std::optional<double> parseNumberText(std::string_view text);

/// The shortest text that reads back as `value`, in plain decimal form from 1e-6 up to 1e21 and
/// with ".0" kept on integral values ("5.0", "100000.0", "0.25"), in exponent form outside that
/// range ("1e+21", "1.5e-7").
[[nodiscard]] QString doubleText(double value);

} // namespace tesselvoice::positions

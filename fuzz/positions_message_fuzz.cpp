// Hostile feed input: any bytes as a positions message, through the decoder and through the
// state's message handler as the socket hands text over. Nothing may crash, hang or break the
// invariants of an accepted message.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/positions_message.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tesselvoice;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkAccepted(const positions::PositionsMessage& message)
{
    // Skipped elements count, so the map never holds more than the count says, and every key is
    // found under itself in its place.
    require(message.players.size() <= message.playerCount);
    for (const auto& [key, position] : message.players) {
        const PlayerPosition* found = message.players.find(key);
        require(found != nullptr && found == &position);
    }
}

bool sameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

/// Equal entries, NaN coordinates included.
bool sameEntries(const PlayerPositions& a, const PlayerPositions& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const auto& [keyA, at] = a.entries()[static_cast<size_t>(i)];
        const auto& [keyB, bt] = b.entries()[static_cast<size_t>(i)];
        if (keyA != keyB || !sameBits(at.x, bt.x) || !sameBits(at.y, bt.y) || !sameBits(at.z, bt.z))
            return false;
    }
    return true;
}

VoiceHomePageState& state()
{
    // Lives for the whole run (a pass it requests finds no room and ends at once).
    static auto* const holder = new std::shared_ptr<VoiceHomePageState>(VoiceHomePageState::create({}));
    return **holder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto message = positions::decodePositionsMessage(bytes);
    if (message)
        checkAccepted(*message);
    // The way a message with a number out of range is read gives what simdjson gives whenever
    // simdjson reads the message itself, and accepts nothing it would refuse for another reason.
    const auto asText = positions::decodeReadingNumbersAsText(bytes);
    if (message) {
        require(asText && asText->playerCount == message->playerCount &&
                sameEntries(asText->players, message->players));
    }
    if (asText)
        checkAccepted(*asText);

    VoiceHomePageState& s = state();
    const int countBefore = s.playerCount();
    const auto stampBefore = s.positionsUpdatedAt();
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const auto decoded = positions::decodePositionsMessage(QStringView(text));
    s._handlePositionsMessage(text);
    if (decoded) {
        require(s.playerCount() == decoded->playerCount);
        require(sameEntries(s.playerPositions(), decoded->players));
        require(s.positionsUpdatedAt().has_value());
    } else {
        require(s.playerCount() == countBefore && s.positionsUpdatedAt() == stampBefore);
    }
    require(!s.reconcileRunning());
    return 0;
}

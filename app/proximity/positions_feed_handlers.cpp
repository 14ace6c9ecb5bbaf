// The home page state's side of the positions feed: opening it with its three handlers, and what
// each message, error and end does to the state.

#include "app/connection/voice_home_page_state.h"
#include "app/proximity/positions_feed.h"
#include "app/proximity/positions_message.h"

#include <simdjson.h>

namespace tesselvoice {

std::shared_ptr<PositionsFeed> VoiceHomePageState::_openPositionsFeed()
{
    if (!m_services.service)
        throw AppException(QStringLiteral("No service host is configured for the positions feed"));
    const ServiceEndpoint& service = *m_services.service;

    // The feed may outlive the state (a flow still holds it); its handlers then find no state.
    std::weak_ptr<VoiceHomePageState> weak = weak_from_this();
    PositionsFeed::Handlers handlers;
    handlers.onText = [weak](const QString& text) {
        if (auto self = weak.lock())
            self->_handlePositionsMessage(text);
    };
    // Frames of raw bytes are not messages of this feed: no handler for them.
    handlers.onError = [weak] {
        if (auto self = weak.lock())
            self->_handlePositionsError();
    };
    handlers.onDone = [weak] {
        if (auto self = weak.lock())
            self->_handlePositionsDone();
    };
    return PositionsFeed::open(service.url(QStringLiteral("wss"), QStringLiteral("/positions")),
                               service.sslConfiguration(), std::move(handlers));
}

void VoiceHomePageState::_handlePositionsMessage(const QString& text)
{
    // Decoding changes nothing, so a state that is no longer attached can skip it altogether.
    if (!m_attached)
        return;
    auto message = positions::decodePositionsMessage(QStringView(text));
    if (!message)
        return;
    const auto stamp = std::chrono::floor<std::chrono::microseconds>(now());
    setState([&] {
        playerCount = message->playerCount;
        playerPositions = std::move(message->players);
        positionsUpdatedAt = stamp;
    });
    _applyProximityAudio();
}

void VoiceHomePageState::_handlePositionsError()
{
    if (!m_attached)
        return;
    setState([&] {
        positionsUpdatedAt.reset();
        statusText = QStringLiteral("Lỗi WebSocket tọa độ");
    });
    _applyProximityAudio();
}

void VoiceHomePageState::_handlePositionsDone()
{
    if (!m_attached)
        return;
    setState([&] {
        positionsUpdatedAt.reset();
        statusText = QStringLiteral("Mất kết nối tọa độ");
    });
    _applyProximityAudio();
}

std::optional<PlayerPosition> VoiceHomePageState::_parsePosition(const simdjson::dom::element& value)
{
    return positions::parsePosition(value);
}

} // namespace tesselvoice

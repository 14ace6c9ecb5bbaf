/*
 * Ties the state object's life to the page: completion creates and starts it, and destruction
 * disposes of it if completion ever ran.
 */
#include "app/screens/voice_home_page.h"

#include <QQmlEngine>

namespace tesselvoice {

VoiceHomePage::VoiceHomePage(QQuickItem* parent) : QQuickItem(parent) {}

VoiceHomePage::~VoiceHomePage()
{
    if (m_state)
        m_state->dispose();
}

void VoiceHomePage::componentComplete()
{
    QQuickItem::componentComplete();
    createState();
}

void VoiceHomePage::createState()
{
    m_state = VoiceHomePageState::create(m_services);
    QQmlEngine::setObjectOwnership(m_state.get(), QQmlEngine::CppOwnership);
    m_state->initState();
    // Emitted after initState, so bindings that read pageState again find a started state.
    emit pageStateChanged();
}

} // namespace tesselvoice

#include "app/screens/voice_home_page.h"

#include <QQmlEngine>

namespace tesselvoice {

VoiceHomePage::VoiceHomePage(QQuickItem* parent) : QQuickItem(parent) {}

VoiceHomePage::~VoiceHomePage()
{
    if (m_state)
        m_state->dispose();
}

void VoiceHomePage::setServices(QObject* services)
{
    if (services == m_services)
        return;
    m_services = services;
    emit servicesChanged();
    if (m_complete && !m_state)
        createState();
}

void VoiceHomePage::componentComplete()
{
    QQuickItem::componentComplete();
    m_complete = true;
    createState();
}

void VoiceHomePage::createState()
{
    auto* provided = qobject_cast<AppServices*>(m_services.data());
    m_state = VoiceHomePageState::create(provided ? provided->services() : VoiceHomePageServices{});
    QQmlEngine::setObjectOwnership(m_state.get(), QQmlEngine::CppOwnership);
    m_state->initState();
    emit pageStateChanged();
}

} // namespace tesselvoice

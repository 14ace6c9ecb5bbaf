#pragma once

#include "app/connection/voice_home_page_state.h"

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tesselvoice {

/// The program's only page. It creates its one state object when it is complete, with the
/// services the module's entry handed it, and tears it down (dispose) when the page goes; flows
/// still running keep the object alive until they end.
class VoiceHomePage : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* pageState READ pageState NOTIFY pageStateChanged)
public:
    explicit VoiceHomePage(QQuickItem* parent = nullptr);
    ~VoiceHomePage() override;

    /// Takes effect when the page is completed; a page without services makes a state that can
    /// show itself but reaches nothing (no host, no service, no room).
    void setServices(VoiceHomePageServices services) { m_services = std::move(services); }
    [[nodiscard]] QObject* pageState() const { return m_state.get(); }
    [[nodiscard]] const std::shared_ptr<VoiceHomePageState>& state() const { return m_state; }

signals:
    void pageStateChanged();

protected:
    void componentComplete() override;

private:
    void createState();

    VoiceHomePageServices m_services;
    std::shared_ptr<VoiceHomePageState> m_state;
};

} // namespace tesselvoice

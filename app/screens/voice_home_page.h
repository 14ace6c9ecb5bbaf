#pragma once

#include "app/connection/voice_home_page_state.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tesselvoice {

/// What the module hands to its page: the services its state object is built with.
class AppServices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the module entry")
public:
    explicit AppServices(VoiceHomePageServices services, QObject* parent = nullptr)
        : QObject(parent), m_services(std::move(services)) {}
    [[nodiscard]] const VoiceHomePageServices& services() const { return m_services; }

private:
    VoiceHomePageServices m_services;
};

/// The program's only page. It creates its one state object when it is complete, and tears it
/// down (dispose) when the page goes; flows still running keep the object alive until they end.
class VoiceHomePage : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* services READ services WRITE setServices NOTIFY servicesChanged)
    Q_PROPERTY(QObject* pageState READ pageState NOTIFY pageStateChanged)
public:
    explicit VoiceHomePage(QQuickItem* parent = nullptr);
    ~VoiceHomePage() override;

    [[nodiscard]] QObject* services() const { return m_services; }
    void setServices(QObject* services);
    [[nodiscard]] QObject* pageState() const { return m_state.get(); }
    [[nodiscard]] const std::shared_ptr<VoiceHomePageState>& state() const { return m_state; }

signals:
    void servicesChanged();
    void pageStateChanged();

protected:
    void componentComplete() override;

private:
    void createState();

    QPointer<QObject> m_services;
    std::shared_ptr<VoiceHomePageState> m_state;
    bool m_complete = false;
};

} // namespace tesselvoice

#pragma once

#include <QHash>
#include <QString>

#include <memory>

namespace tesselvoice::engine {

/// Platform services that plug-ins provide and the application module looks up by name.
/// The application defines each service's interface; a key ties the name to that type.
template <class T>
struct ServiceKey {
    const char* name;
};

class ServiceRegistry {
public:
    template <class T, class Impl>
    void provide(ServiceKey<T> key, std::shared_ptr<Impl> service)
    {
        std::shared_ptr<T> typed = std::move(service);
        m_services.insert(QString::fromLatin1(key.name), std::static_pointer_cast<void>(std::move(typed)));
    }

    template <class T>
    [[nodiscard]] std::shared_ptr<T> find(ServiceKey<T> key) const
    {
        return std::static_pointer_cast<T>(m_services.value(QString::fromLatin1(key.name)));
    }

    void remove(const char* name) { m_services.remove(QString::fromLatin1(name)); }
    void clear() { m_services.clear(); }

private:
    QHash<QString, std::shared_ptr<void>> m_services;
};

} // namespace tesselvoice::engine

#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tesselvoice {

/// Base of every error a flow can end with. `text()` is what the status line shows after its prefix.
class Failure : public std::exception {
public:
    [[nodiscard]] virtual QString text() const = 0;
    [[nodiscard]] const char* what() const noexcept override
    {
        m_what = text().toStdString();
        return m_what.c_str();
    }

private:
    mutable std::string m_what;
};

/// An error the program raises itself; its text is "Exception: " followed by the message.
class AppException : public Failure {
public:
    explicit AppException(QString message) : m_message(std::move(message)) {}
    [[nodiscard]] const QString& message() const { return m_message; }
    [[nodiscard]] QString text() const override { return QStringLiteral("Exception: ") + m_message; }

private:
    QString m_message;
};

/// An error of a platform service (HTTP client, decoder, JSON parser, secure store, media room),
/// shown with that service's own text.
class ServiceError : public Failure {
public:
    explicit ServiceError(QString text) : m_text(std::move(text)) {}
    [[nodiscard]] QString text() const override { return m_text; }

private:
    QString m_text;
};

/// The text form of whatever ended a flow.
inline QString errorText(const std::exception& e)
{
    if (const auto* f = dynamic_cast<const Failure*>(&e))
        return f->text();
    return QString::fromUtf8(e.what());
}

} // namespace tesselvoice

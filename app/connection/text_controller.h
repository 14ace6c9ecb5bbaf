#pragma once

#include <QObject>
#include <QString>

namespace tesselvoice {

/// Holds the text of one text field; the field binds to `text` both ways.
class TextController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
public:
    using QObject::QObject;
    [[nodiscard]] const QString& text() const { return m_text; }
    void setText(const QString& text)
    {
        if (text == m_text)
            return;
        m_text = text;
        emit textChanged();
    }

signals:
    void textChanged();

private:
    QString m_text;
};

} // namespace tesselvoice

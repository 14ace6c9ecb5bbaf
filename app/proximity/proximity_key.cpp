#include "app/proximity/proximity_key.h"

#include "app/verification/player_identity.h"

namespace tesselvoice {

QString proximityKey(const QString& text)
{
    bool isKey = true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80)
            return normalizeIdentity(text); // lower-casing beyond ASCII
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            isKey = false;
    }
    if (isKey)
        return text;
    // ASCII: white space at the ends goes with every other character outside a-z and 0-9, so
    // trimming needs no step of its own.
    QString key(text.size(), Qt::Uninitialized);
    QChar* out = key.data();
    qsizetype length = 0;
    for (const QChar c : text) {
        char16_t u = c.unicode();
        if (u >= 'A' && u <= 'Z')
            u = static_cast<char16_t>(u - 'A' + 'a');
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
            out[length++] = QChar(u);
    }
    key.truncate(length);
    return key;
}

} // namespace tesselvoice

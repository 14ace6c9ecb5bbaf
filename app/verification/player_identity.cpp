#include "app/verification/player_identity.h"

namespace tesselvoice {

std::optional<QString> canonicalOrvaneId(const QString& text)
{
    // Only ASCII digits count; digits of other scripts are dropped, not converted.
    QString digits;
    digits.reserve(9);
    for (const QChar c : text) {
        if (c >= u'0' && c <= u'9')
            digits.append(c);
    }
    if (digits.size() != 9)
        return std::nullopt;
    return digits.left(3) + u'-' + digits.mid(3, 3) + u'-' + digits.right(3);
}

QString normalizeIdentity(const QString& text)
{
    // Lower-casing first: capital ASCII letters stay (as small ones); letters with diacritics and
    // everything else outside a-z and 0-9 are dropped.
    const QString lowered = text.trimmed().toLower();
    QString key;
    key.reserve(lowered.size());
    for (const QChar c : lowered) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            key.append(c);
    }
    return key;
}

} // namespace tesselvoice

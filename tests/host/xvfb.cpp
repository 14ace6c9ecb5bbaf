/*
 * Starts Xvfb and waits up to 20 seconds for the display number, which the server writes to
 * standard output once it is ready for clients.
 */
#include "tests/host/xvfb.h"

namespace tesselvoice::test {

Xvfb::Xvfb()
{
    m_process.start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("1920x1080x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (m_process.waitForReadyRead(20000))
        m_display = QStringLiteral(":") + QString::fromLatin1(m_process.readLine()).trimmed();
}

Xvfb::~Xvfb()
{
    m_process.terminate();
    m_process.waitForFinished(5000);
}

} // namespace tesselvoice::test

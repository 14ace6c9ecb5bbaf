#pragma once

#include <QProcess>
#include <QString>

namespace tesselvoice::test {

/// A private X server for one test program, on a display number the server picks itself.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    /// ":N", or empty when the server did not start.
    [[nodiscard]] const QString& display() const { return m_display; }

private:
    QProcess m_process;
    QString m_display;
};

} // namespace tesselvoice::test

#include "app/screens/rounded_image.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

namespace tesselvoice {

namespace {

/// A qrc: URL names the resource ":/path"; a file URL its local path.
QString readablePath(const QUrl& url)
{
    if (url.scheme() == QLatin1String("qrc"))
        return QLatin1Char(':') + url.path();
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

} // namespace

RoundedImage::RoundedImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RoundedImage::setSource(const QUrl& source)
{
    if (source == m_source)
        return;
    m_source = source;
    reload();
    emit sourceChanged();
}

void RoundedImage::setRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_radius))
        return;
    m_radius = radius;
    update();
    emit radiusChanged();
}

void RoundedImage::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        reload();
}

void RoundedImage::reload()
{
    const bool wasLoaded = loaded();
    m_image = {};
    if (!m_source.isEmpty() && width() > 0 && height() > 0) {
        // Vector sources are rendered at the size they are shown (in device pixels), so they stay
        // sharp; the cover scaling below then only crops.
        QImageReader reader(readablePath(m_source));
        const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        QSize natural = reader.size();
        const QSize target = (QSizeF(width(), height()) * ratio).toSize();
        if (natural.isValid() && !natural.isEmpty())
            reader.setScaledSize(natural.scaled(target, Qt::KeepAspectRatioByExpanding));
        m_image = reader.read();
    }
    if (wasLoaded != loaded())
        emit loadedChanged();
    update();
}

void RoundedImage::paint(QPainter* painter)
{
    if (m_image.isNull())
        return;
    const QRectF bounds(0, 0, width(), height());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(bounds, m_radius, m_radius);
    painter->setClipPath(shape);
    // Cover: scale to fill both ways, keep the aspect ratio, centre the overflow.
    QSizeF drawn = QSizeF(m_image.size()).scaled(bounds.size(), Qt::KeepAspectRatioByExpanding);
    QRectF target(QPointF((bounds.width() - drawn.width()) / 2, (bounds.height() - drawn.height()) / 2), drawn);
    painter->drawImage(target, m_image);
}

} // namespace tesselvoice

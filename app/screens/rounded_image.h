#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tesselvoice {

/// An image scaled to cover the item and clipped, anti-aliased, to a rounded rectangle. Qt Quick
/// clips only to rectangles, and this build has no shader tools for a mask, so the logo tile
/// paints its own corners.
class RoundedImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
public:
    explicit RoundedImage(QQuickItem* parent = nullptr);

    [[nodiscard]] const QUrl& source() const { return m_source; }
    void setSource(const QUrl& source);
    [[nodiscard]] qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    /// Whether the source could be read as an image.
    [[nodiscard]] bool loaded() const { return !m_image.isNull(); }

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();
    void radiusChanged();
    void loadedChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void reload();

    QUrl m_source;
    qreal m_radius = 0;
    QImage m_image;
};

} // namespace tesselvoice

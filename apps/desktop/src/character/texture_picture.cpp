#include "character/texture_picture.hpp"

#include <QFile>
#include <QImageReader>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <algorithm>
#include <cmath>
#include <memory>

namespace nuvel::desktop::character {

QSize coveringSize(const QSize& original, const QSize& wanted) {
  if (original.isEmpty() || wanted.isEmpty()) return {};
  const qreal ratio = std::max(static_cast<qreal>(wanted.width()) / original.width(),
                               static_cast<qreal>(wanted.height()) / original.height());
  return {qRound(original.width() * ratio), qRound(original.height() * ratio)};
}

QRectF centredCrop(const QSize& picture, const QSizeF& item) {
  if (picture.isEmpty() || item.isEmpty()) return {};
  const qreal widthScale = item.width() / picture.width();
  const qreal heightScale = item.height() / picture.height();
  if (widthScale > heightScale) {
    const int rows = static_cast<int>(heightScale / widthScale * picture.height());
    return {0, std::ceil((picture.height() - rows) / 2.0), static_cast<qreal>(picture.width()),
            static_cast<qreal>(rows)};
  }
  const int columns = static_cast<int>(widthScale / heightScale * picture.width());
  return {std::ceil((picture.width() - columns) / 2.0), 0, static_cast<qreal>(columns),
          static_cast<qreal>(picture.height())};
}

}  // namespace nuvel::desktop::character

using nuvel::desktop::character::centredCrop;
using nuvel::desktop::character::coveringSize;
using nuvel::desktop::character::kMaxTexturePictureBytes;

TexturePicture::TexturePicture(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void TexturePicture::setSource(const QUrl& value) {
  if (value == source_) return;
  source_ = value;
  stale_ = true;
  emit sourceChanged();
  update();
}

void TexturePicture::setErrorString(const QString& value) {
  if (value == errorString_) return;
  errorString_ = value;
  emit errorStringChanged();
}

void TexturePicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    stale_ = true;
    update();
  }
}

void TexturePicture::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // Another window's scene holds the texture no longer: the next node decodes the picture again. A hidden
  // item's node stays in its window's scene, never drawn, with its texture and the decoded picture that a
  // texture not yet drawn keeps (4.3 MiB each at the launcher's size): both are let go while it is hidden.
  if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged ||
      change == ItemVisibleHasChanged) {
    stale_ = true;
    update();
  }
}

QImage TexturePicture::decode(const QSize& pixels) {
  QString path;
  if (source_.scheme() == u"qrc") {
    path = u':' + source_.path();
  } else if (source_.scheme().isEmpty() && source_.path().startsWith(u":/")) {
    path = source_.path();
  } else {
    setErrorString(QStringLiteral("not one of the program's resources: %1").arg(source_.toString()));
    return {};
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    setErrorString(QStringLiteral("cannot open %1: %2").arg(source_.toString(), file.errorString()));
    return {};
  }
  if (file.size() > kMaxTexturePictureBytes) {
    setErrorString(
        QStringLiteral("%1 is larger than %2 bytes").arg(source_.toString()).arg(kMaxTexturePictureBytes));
    return {};
  }
  QImageReader reader(&file);
  // Scaled on reading as Qt Quick's pixmap loader scales it, so that the pixels are an `Image`'s.
  reader.setScaledSize(coveringSize(reader.size(), pixels));
  QImage image = reader.read();
  if (image.isNull()) {
    setErrorString(QStringLiteral("cannot decode %1: %2").arg(source_.toString(), reader.errorString()));
    return {};
  }
  setErrorString(QString());
  return image;
}

QSGNode* TexturePicture::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* /*data*/) {
  auto* node = static_cast<QSGImageNode*>(oldNode);
  const qreal ratio = window()->effectiveDevicePixelRatio();
  const QSize pixels(static_cast<int>(std::ceil(width() * ratio)),
                     static_cast<int>(std::ceil(height() * ratio)));
  if (source_.isEmpty() || pixels.isEmpty() || !isVisible()) {
    delete node;
    return nullptr;
  }
  if (node == nullptr || stale_) {
    delete node;
    node = nullptr;
    stale_ = false;
    std::unique_ptr<QSGTexture> texture;
    {
      // The texture holds the pixels until it goes up to the graphics memory, and lets them go then.
      const QImage image = decode(pixels);
      if (image.isNull()) return nullptr;
      texture.reset(window()->createTextureFromImage(image));
    }
    if (!texture) return nullptr;
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setTexture(texture.release());
  }
  node->setRect(boundingRect());
  node->setSourceRect(centredCrop(node->texture()->textureSize(), size()));
  node->setFiltering(smooth() ? QSGTexture::Linear : QSGTexture::Nearest);
  return node;
}

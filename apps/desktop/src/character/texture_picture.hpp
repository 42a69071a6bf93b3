// A picture of the program's own resources drawn as an image that fills the item, cropped to its aspect and
// centred (QML type `TexturePicture`, module Nuvel.Native): what an `Image` with `PreserveAspectCrop` and a
// `sourceSize` of the item's device pixels shows, pixel for pixel, without keeping the decoded picture. An
// `Image` keeps its decoded copy in the pixmap cache beside the window's texture (4.3 MiB for the home
// page's backdrop at 1280 × 820); this item decodes the file when its window first draws it at a size,
// hands the pixels to that window's texture and lets them go. A new size, a new window or a new source
// decodes it again; while the item is hidden it holds no texture, and shown again it decodes the file anew.
// `smooth` filters the texture (for a fractional device pixel ratio), else it is drawn unfiltered, texel for
// pixel.
//
// `source` is a resource (`qrc:` or `:/`); another scheme, a file over kMaxTexturePictureBytes or a
// picture that does not decode draws nothing and says why in `errorString`.
//
// Threading: GUI thread only, with the basic render loop (the paint node is made on the GUI thread).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QQuickItem>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QUrl>

namespace nuvel::desktop::character {

inline constexpr qint64 kMaxTexturePictureBytes = 32LL * 1024 * 1024;

// The size an image of `original` pixels is decoded at to cover `wanted` with its aspect kept, as Qt Quick's
// pixmap loader scales a picture for `PreserveAspectCrop`; empty where either size is.
QSize coveringSize(const QSize& original, const QSize& wanted);
// The part of a picture of `picture` pixels shown in an item of `item` size when it covers the item, centred:
// whole texels, the odd one cut at the top or left, as `Image` crops.
QRectF centredCrop(const QSize& picture, const QSizeF& item);

}  // namespace nuvel::desktop::character

class TexturePicture : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

 public:
  explicit TexturePicture(QQuickItem* parent = nullptr);

  QUrl source() const { return source_; }
  void setSource(const QUrl& value);
  QString errorString() const { return errorString_; }

 signals:
  void sourceChanged();
  void errorStringChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  // The picture decoded to cover `pixels`; a null image, with errorString_ set, where it cannot be.
  QImage decode(const QSize& pixels);
  void setErrorString(const QString& value);

  QUrl source_;
  QString errorString_;
  bool stale_ = true;  // the texture no longer shows the source at the item's size
};

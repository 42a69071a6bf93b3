/*
 * Adjusts the process environment in two set-then-undo pairs, one for the rasterizer's thread
 * count and one for the window buffers. The first half of each pair reports what it set, and the
 * caller hands that result to the second half, which removes just that. A variable the user
 * exported is therefore neither overwritten nor removed.
 */
#include "character/software_rasterizer.hpp"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <QThread>
#include <QtDebug>
#include <algorithm>

#include "character/live2d_model_renderer.hpp"

namespace nuvel::desktop::character {

bool limitSoftwareRasterizerThreads() {
  if (qEnvironmentVariableIsSet(kSoftwareRasterizerThreadsVariable)) return false;
  // Four cores give 2 and a single core gives 1; the lower bound keeps the count from reaching 0.
  const int threads = std::clamp(QThread::idealThreadCount(), 1, kSoftwareRasterizerThreads);
  return qputenv(kSoftwareRasterizerThreadsVariable, QByteArray::number(threads));
}

bool settleSoftwareRasterizerThreads(bool setByUs) {
  // The user's own count is theirs to pass on; it is logged all the same.
  const QByteArray threads = qgetenv(kSoftwareRasterizerThreadsVariable);
  // Done before the early returns below, so the variable goes whichever renderer is found; its
  // value was copied above for the log.
  if (setByUs) qunsetenv(kSoftwareRasterizerThreadsVariable);
  QOpenGLContext* share = QOpenGLContext::globalShareContext();
  // With a context already current, makeCurrent would displace it and doneCurrent would leave
  // none.
  if (share == nullptr || QOpenGLContext::currentContext() != nullptr) return false;
  QOffscreenSurface surface;
  surface.setFormat(share->format());
  surface.create();
  if (!surface.isValid() || !share->makeCurrent(&surface)) return false;
  const auto* name = reinterpret_cast<const char*>(share->functions()->glGetString(GL_RENDERER));
  const QByteArray renderer = name != nullptr ? QByteArray(name) : QByteArray();
  share->doneCurrent();
  if (!isSoftwareRenderer(renderer)) return false;
  qInfo().noquote() << QStringLiteral("software_opengl_renderer renderer=\"%1\" rasterizerThreads=%2")
                           .arg(QString::fromLatin1(renderer),
                                threads.isEmpty() ? QStringLiteral("default") : QString::fromLatin1(threads));
  return true;
}

QByteArrayList leaveOutWindowDepthAndStencil() {
  // Either variable set by the user, even empty (Qt's word for "keep the buffer"), decides that buffer.
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  QByteArrayList set;
  for (const char* name : kWindowBufferVariables) {
    // If qputenv fails, the format keeps its buffer too, so variable and format stay in step.
    if (qEnvironmentVariableIsSet(name) || !qputenv(name, "1")) continue;
    set.append(QByteArray(name));
    // Comparing pointers is enough here, since name is copied from this very array; element 0 is
    // the depth variable.
    if (name == kWindowBufferVariables[0]) {
      format.setDepthBufferSize(0);
    } else {
      format.setStencilBufferSize(0);
    }
  }
  QSurfaceFormat::setDefaultFormat(format);
  return set;
}

void settleWindowBufferVariables(const QByteArrayList& setByUs) {
  for (const QByteArray& name : setByUs) qunsetenv(name.constData());
}

}  // namespace nuvel::desktop::character

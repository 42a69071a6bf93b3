#include "character/software_rasterizer.hpp"

#include <QByteArray>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QThread>
#include <QtDebug>
#include <algorithm>

#include "character/live2d_model_renderer.hpp"

namespace nuvel::desktop::character {

bool limitSoftwareRasterizerThreads() {
  if (qEnvironmentVariableIsSet(kSoftwareRasterizerThreadsVariable)) return false;
  const int threads = std::clamp(QThread::idealThreadCount(), 1, kSoftwareRasterizerThreads);
  return qputenv(kSoftwareRasterizerThreadsVariable, QByteArray::number(threads));
}

void settleSoftwareRasterizerThreads(bool setByUs) {
  if (!setByUs) return;
  const QByteArray threads = qgetenv(kSoftwareRasterizerThreadsVariable);
  qunsetenv(kSoftwareRasterizerThreadsVariable);
  QOpenGLContext* share = QOpenGLContext::globalShareContext();
  if (share == nullptr || QOpenGLContext::currentContext() != nullptr) return;
  QOffscreenSurface surface;
  surface.setFormat(share->format());
  surface.create();
  if (!surface.isValid() || !share->makeCurrent(&surface)) return;
  const auto* name = reinterpret_cast<const char*>(share->functions()->glGetString(GL_RENDERER));
  const QByteArray renderer = name != nullptr ? QByteArray(name) : QByteArray();
  share->doneCurrent();
  if (!isSoftwareRenderer(renderer)) return;
  qInfo().noquote() << QStringLiteral("software_opengl_renderer renderer=\"%1\" rasterizerThreads=%2")
                           .arg(QString::fromLatin1(renderer), QString::fromLatin1(threads));
}

}  // namespace nuvel::desktop::character

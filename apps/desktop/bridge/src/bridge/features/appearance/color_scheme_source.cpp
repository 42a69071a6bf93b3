#include "bridge/features/appearance/color_scheme_source.hpp"

#include <vector>

namespace nuvel::desktop::appearance {

namespace {

// The installed hints and the singletons that show them, so that an installation reaches every engine.
struct Installation {
  QPointer<QObject> hints;
  std::vector<QPointer<ColorSchemeSource>> sources;
};

Installation& installation() {
  static Installation instance;
  return instance;
}

}  // namespace

ColorSchemeSource::ColorSchemeSource(QObject* parent) : QObject(parent) {
  installation().sources.emplace_back(this);
}

QObject* ColorSchemeSource::hints() const { return installation().hints; }

void ColorSchemeSource::install(QObject* hints) {
  Installation& current = installation();
  current.hints = hints;
  std::erase_if(current.sources, [](const QPointer<ColorSchemeSource>& source) { return source.isNull(); });
  for (const QPointer<ColorSchemeSource>& source : current.sources) emit source->hintsChanged();
}

}  // namespace nuvel::desktop::appearance

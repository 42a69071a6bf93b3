// The operating system's light or dark app mode, played by a test: the shell's colour-scheme hints judge the
// system's scheme from the application palette, so switching the palette here is what switching the system
// setting is to them. QML tests reach it as the singleton SystemColorScheme of module Nuvel.Testing, and
// the fake controller of the QML tests as its type FakeAppController (register_qml_test_doubles). For tests
// only: no product library links it. GUI thread only.
#pragma once

#include <QObject>
#include <QPalette>

namespace nuvel::desktop::testing {

class FakeSystemColorScheme : public QObject {
  Q_OBJECT

 public:
  explicit FakeSystemColorScheme(QObject* parent = nullptr);
  ~FakeSystemColorScheme() override;

  // A dark palette (light text on a dark window) or a light one, applied to the whole application.
  Q_INVOKABLE void setDark(bool dark);
  // The palette the application had before the first switch.
  Q_INVOKABLE void restore();

 private:
  QPalette original_;
};

// Registers the doubles of the QML tests under Nuvel.Testing 1.0; call once, after the application exists.
void register_qml_test_doubles();

}  // namespace nuvel::desktop::testing

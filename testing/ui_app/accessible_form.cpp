// A small accessible window for the UI automation tests: a push button, a text field, a check box and a
// password field, each with an object name, in a window titled "Accessible Form". It reports on standard
// output, one line each: "window 0x<X window id>" once it is shown, "pressed" when the button is pressed,
// "text <text>" when the text field changes and "checked <0|1>" when the check box changes. Qt publishes it
// on the accessibility bus when QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 is set. Its program name deliberately
// does not begin with "nuvel", which the automation refuses to touch; tests copy it under such a name to
// see the refusal.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

void report(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setObjectName("accessible_form");
  window.setWindowTitle("Accessible Form");
  auto* layout = new QVBoxLayout(&window);

  auto* button = new QPushButton("Press me");
  button->setObjectName("press_button");
  QObject::connect(button, &QPushButton::clicked, [] { report("pressed"); });
  layout->addWidget(button);

  auto* field = new QLineEdit;
  field->setObjectName("name_field");
  field->setAccessibleName("Name");
  QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { report("text " + text); });
  layout->addWidget(field);

  auto* box = new QCheckBox("Remember me");
  box->setObjectName("remember_box");
  QObject::connect(box, &QCheckBox::toggled, [](bool on) { report(on ? "checked 1" : "checked 0"); });
  layout->addWidget(box);

  auto* secret = new QLineEdit;
  secret->setObjectName("secret_field");
  secret->setAccessibleName("Secret");
  secret->setEchoMode(QLineEdit::Password);
  layout->addWidget(secret);

  window.resize(360, 220);
  window.show();
  // Reported from the event loop, once the window exists on the display.
  QTimer::singleShot(0, [&window] { report("window 0x" + QString::number(window.winId(), 16).toUpper()); });
  return app.exec();
}

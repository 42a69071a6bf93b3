// A small accessible window for the UI automation tests: a push button, a text field, a check box and a
// password field, each with an object name, in a window titled "Accessible Form". It reports on standard
// output, one line each: "window 0x<X window id>" once it is shown, "pressed" when the button is pressed,
// "text <text>" when the text field changes and "checked <0|1>" when the check box changes. Qt publishes it
// on the accessibility bus when QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 is set. Its program name deliberately
// does not begin with "nuvel", which the automation refuses to touch; tests copy it under such a name to
// see the refusal.
//
// With --music URI_LOG it is instead the music app's search page, as the search-and-play walks it: a
// search box (a combo box keeping its text in an edit inside) and, once a search was asked for, a
// "Search results" table holding the result's names and its Play button. The searches arrive as the
// app's own arrive, through its URI: it follows the file the test's URI opener appends to (one
// "spotify:search:<percent-encoded query>" line per launch, NUL-ended arguments), shows the newest query
// in the search box and its result, and reports "played <query>" when that result's Play is pressed.
// Tests copy it under the app's program name, "spotify".
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstring>

namespace {

void report(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Roles that plain containers cannot take by themselves: the music app's search box and results table.
QAccessibleInterface* music_roles(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  if (widget->objectName() == "search_box") return new QAccessibleWidget(widget, QAccessible::ComboBox);
  if (widget->objectName() == "search_results") return new QAccessibleWidget(widget, QAccessible::Table);
  return nullptr;
}

constexpr char kSearchPrefix[] = "spotify:search:";
// How often the URI log is looked at: an app answers its URIs in about this time too.
constexpr int kUriLogPollMs = 100;

int run_music(QApplication& app, const QString& uri_log) {
  QAccessible::installFactory(music_roles);
  QWidget window;
  window.setObjectName("music_app");
  window.setWindowTitle("Spotify Premium");
  auto* layout = new QVBoxLayout(&window);

  auto* box = new QWidget;
  box->setObjectName("search_box");
  box->setAccessibleName("Search");
  auto* box_layout = new QHBoxLayout(box);
  auto* field = new QLineEdit;
  field->setObjectName("search_field");
  field->setAccessibleName("What do you want to play?");
  box_layout->addWidget(field);
  layout->addWidget(box);

  auto* results = new QWidget;
  results->setObjectName("search_results");
  results->setAccessibleName("Search results");
  auto* results_layout = new QVBoxLayout(results);
  auto* title = new QLabel;
  auto* kind = new QLabel("Song");
  auto* play = new QPushButton("Play");
  play->setObjectName("play_result");
  results_layout->addWidget(title);
  results_layout->addWidget(kind);
  results_layout->addWidget(play);
  layout->addWidget(results);
  results->hide();
  QObject::connect(play, &QPushButton::clicked, [field] { report("played " + field->text()); });

  window.resize(480, 320);
  window.show();
  QTimer::singleShot(0, [&window] { report("window 0x" + QString::number(window.winId(), 16).toUpper()); });

  qint64 read_to = 0;
  QTimer follow;
  QObject::connect(&follow, &QTimer::timeout, [&] {
    QFile log(uri_log);
    if (!log.open(QIODevice::ReadOnly) || log.size() <= read_to || !log.seek(read_to)) return;
    const QByteArray added = log.readAll();
    const qsizetype end = added.lastIndexOf('\n');
    if (end < 0) return;
    read_to += end + 1;
    for (const QByteArray& line : added.left(end).split('\n')) {
      const QByteArray uri = line.split('\0').value(0);
      if (!uri.startsWith(kSearchPrefix)) continue;
      const QString query =
          QString::fromUtf8(QByteArray::fromPercentEncoding(uri.mid(std::strlen(kSearchPrefix))));
      field->setText(query);
      title->setText(query);
      results->show();
    }
  });
  follow.start(kUriLogPollMs);
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--music") == 0)
    return run_music(app, QString::fromLocal8Bit(argv[2]));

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

// nuvel-desktop: the launcher and overlay. It defines no command-line options of its own.
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  return nuvel::desktop::shell::run_desktop(argc, argv, nuvel::platform::process_job::process_job(),
                                     QUrl(QString::fromLatin1(nuvel::desktop::shell::kRootDocumentUrl)));
}

// The accessibility bus launcher's stand-in for the UI automation tests: it owns org.a11y.Bus on the
// session bus that DBUS_SESSION_BUS_ADDRESS names and answers GetAddress with the address given as its one
// argument, as the launcher does. It prints "ready" once it owns the name. A test stops it (SIGSTOP) to
// play a launcher that is there but slow to answer, without touching the launcher other tests share.
#include <sdbus-c++/sdbus-c++.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: stand-in-bus-launcher <accessibility bus address>\n";
    return 2;
  }
  const std::string address = argv[1];
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection("org.a11y.Bus");
  } catch (const sdbus::Error& error) {
    std::cerr << "stand-in bus launcher: " << error.what() << "\n";
    return 1;
  }
  auto object = sdbus::createObject(*connection, "/org/a11y/bus");
  object->registerMethod("GetAddress").onInterface("org.a11y.Bus").implementedAs([&] { return address; });
  object->finishRegistration();
  std::cout << "ready" << std::endl;
  connection->enterEventLoop();
  return 0;
}

// One desktop program per user session and instance namespace. The first process to take the lock is the
// primary; a later start does not open a window: it asks the primary, over a local socket, to bring its
// launcher forward, and exits.
//
// The lock is an exclusive, non-blocking flock on an owner-only file in the user's runtime folder
// (XDG_RUNTIME_DIR, or Qt's private fallback when it is unset), "<lock name>.lock" with the lock name
// "Nuvel.Desktop.SingleInstance.v1[.suffix]"; a lock held elsewhere means another instance exists. The
// kernel drops the lock with the process however it ends, so a killed primary never blocks the next start.
// The activation server is a QLocalServer on the socket "Nuvel.Desktop.Activation.v1[.suffix]" beside the
// lock, open to this user only, served on a thread of its own. Lock and socket share the folder so that they
// always belong to the same session: another user's instance, or one of this user with another runtime
// folder, never meets either, and a socket left by a killed primary is replaced by the next holder of the
// lock. Where the path would not fit a socket address (Qt takes at most 106 bytes), "Nuvel-" and a digest of
// the full path stand in for the name; a runtime folder too deep even for that is a start-up failure with
// its reason logged. The suffix
// is the NUVEL_INSTANCE_NAMESPACE variable cut to 64 characters, keeping only -, _, digits and ASCII letters.
//
// Protocol: the second instance writes "activate\n" once; the primary answers "ok\n" to every chunk that
// begins with "activate" (a line feed is not required) and nothing to anything else, and queues a call of
// the root's `activateFromSecondInstance` to the GUI thread.
//
// Outcomes of the constructor: the primary (exit code unused); a second instance acknowledged by the
// primary (0); a second instance that could not reach the primary or got no acknowledgement (a warning
// logged, the user told in a box, 1); a lock that could not be created (logged critical, 1, no box: a
// start-up failure must end an unattended start).
//
// Threading: constructor, startServer, stop and destructor on the GUI thread. The server, its sockets and
// their handlers live on the server thread, which only queues work to the application object.
#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QString>
#include <QThread>

#include "support/unique_fd.hpp"

class QLocalServer;

namespace nuvel::desktop::shell {

inline constexpr const char* kActivationServerBase = "Nuvel.Desktop.Activation.v1";
inline constexpr const char* kSingleInstanceLockBase = "Nuvel.Desktop.SingleInstance.v1";
inline constexpr const char* kInstanceNamespaceVariable = "NUVEL_INSTANCE_NAMESPACE";
// At most this many characters of the namespace variable are looked at.
inline constexpr qsizetype kMaxInstanceNamespaceChars = 64;
// How long a second instance waits for the connection, then for the acknowledgement.
inline constexpr int kActivationConnectTimeoutMs = 500;
inline constexpr int kActivationReplyTimeoutMs = 700;

class SingleInstanceGuard {
 public:
  explicit SingleInstanceGuard(QCoreApplication& application);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // True only when this process took the lock.
  bool isPrimary() const { return primary_; }
  // The code main returns when this process is not the primary.
  int exitCode() const { return exit_code_; }
  QString serverName() const { return server_name_; }

  // Starts the activation server (primary only; called once); activation requests reach the root object of
  // `engine`. False when this is not the primary or the server cannot listen (logged as a warning).
  bool startServer(QQmlApplicationEngine& engine);
  // Stops the server if it runs; repeated calls do nothing.
  void stop();

  // The second instance's request to the primary; the exit code of this process.
  static int activatePrimary(const QString& server_name);

  enum class RunningInstance {
    none,         // no process of this namespace holds the lock
    activated,    // one does, and it acknowledged the request to bring its launcher forward
    unreachable,  // one does, but it could not be reached or did not acknowledge (a warning is logged)
  };
  // For a command that must not start a second program (the run command, before it starts the demo
  // backend): asks the running instance of this namespace, if there is one, to bring its launcher forward,
  // without becoming the primary itself and without a box. The lock is taken only for the moment of the look
  // when nobody holds it; a program starting in that moment would take this look for an instance.
  static RunningInstance activateRunningInstance();
  // `base`, or `base` + "." + the suffix of NUVEL_INSTANCE_NAMESPACE.
  static QString instanceName(const QString& base);
  // The same from a given namespace value.
  static QString instanceName(const QString& base, const QString& namespace_value);
  // The lock file of this namespace, or empty when there is no private runtime folder.
  static QString lockFilePath();
  // The activation socket of this namespace, beside the lock (the server name), or the short name with the
  // digest where that would not fit; empty like the lock's.
  static QString activationSocketPath();

 private:
  QCoreApplication* application_;
  QString server_name_;
  QThread server_thread_;
  QLocalServer* server_ = nullptr;
  UniqueFd lock_;
  int exit_code_ = 0;
  bool primary_ = false;
  bool server_running_ = false;
};

}  // namespace nuvel::desktop::shell

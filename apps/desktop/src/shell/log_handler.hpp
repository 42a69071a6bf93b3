// The desktop program's Qt message handler: every Qt message of the process (the shell's own lines, Qt's
// warnings, the QML engine's errors, `console` output of the documents) becomes one compact JSON line
// {"category","level","message","timestamp"} in the desktop log, with passwords, tokens, cookies and
// similar values replaced by "[redacted]". Nothing goes to the console.
//
// Where the log goes is decided again for every message: NUVEL_QT_LOG_FILE when set and not empty, else
// $LOCALAPPDATA/Nuvel/logs/nuvel-desktop.log, else a private folder of this user in the temporary folder
// (<tmp>/Nuvel-<uid>/logs/nuvel-desktop.log). Wherever it is, the log holds what the user said and did, so
// it is private like the runtime's: its folder (and in the temporary folder the user's folder above it) is
// made this user's alone, 0700, and refused when it is a link or another user's; the file is opened without
// following a link, created 0600 (an existing one is restricted to 0600), and refused unless it is a
// regular file of this user. A file that has reached 4 MiB is moved to the same path with ".1" appended
// before the next line is written; only a file opened and checked that way is ever moved there.
//
// Threading: any thread may log; one process-wide mutex makes each message one critical section, so lines
// never interleave. The handler emits no Qt message itself. A message that cannot be written is dropped.
#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>

namespace nuvel::desktop::shell {

// Size at which the log is rotated before the next line.
inline constexpr std::int64_t kLogRotateBytes = 4 * 1024 * 1024;

// The handler installed with qInstallMessageHandler.
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Sends the records of the shared core's logging facade (the chat, the voice player) through Qt's logging,
// with the record's target as the category, so that they reach the same log. Levels from info up.
void installCoreLogBridge();

// "debug", "info", "warning", "error" (critical), "fatal", or "unknown" for any other value.
const char* logLevelName(QtMsgType type);

// The message with every secret-looking value replaced by "[redacted]".
QString redactLogMessage(const QString& message);

}  // namespace nuvel::desktop::shell

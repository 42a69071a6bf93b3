// The words an error is shown in. The operations' failure texts end, after their own sentence, with what the
// HTTP client, the JSON reader or the system said ("Could not reach Nuvel: Failed to connect to 127.0.0.1
// port 33745 after 0 ms: Couldn't connect to server"): that detail is for the log, and the user reads the
// sentence with what to do ("Could not reach Nuvel. Check your connection and try again."). A text already
// in plain words passes unchanged.
//
// Threading: plain functions; any thread. shown_error logs on the logging facade.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace nuvel::desktop::app_controller {

// What the chat's history load puts between the backend's failure and the local cache's own: the second
// reason, which plain_error_text keeps after the sentence it shortens.
inline constexpr const char* kLocalCacheJoin = " Local cache: ";

// The plain form of `text`: the first "Could not <do something>: <detail>" clause whose detail is the HTTP
// client's word that the other end was not reached (refused, unresolved, timed out, TLS, the connection
// lost) loses that detail. When a sentence of ours stands before it ("Shop unavailable. Check your
// connection and retry. Could not fetch the hosted catalog: ..."), that sentence is the whole text;
// otherwise the clause ends with a full stop and "Check your connection and try again.". Every other text,
// a refusal's or a reader's detail among them, passes unchanged.
std::string plain_error_text(std::string_view text);

// plain_error_text for a model, with the full text written to the log when a detail was dropped.
QString shown_error(const QString& text);

}  // namespace nuvel::desktop::app_controller

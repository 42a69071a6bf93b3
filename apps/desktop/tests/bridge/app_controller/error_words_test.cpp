// What the user reads of a failure: the operations' own sentence and what to do, never the HTTP client's or
// the JSON reader's detail.
#include "bridge/app_controller/error_words.hpp"

#include <gtest/gtest.h>

namespace nuvel::desktop::app_controller {
namespace {

// The rows come in contrasting pairs, since the opening words alone decide nothing: "Could not
// reach Nuvel:" loses its tail when a failed connection follows, but keeps it when a refused
// redirect does. When the tail goes, the colon becomes a full stop and the connection advice is
// added.
TEST(ErrorWords, ATransportDetailGivesWayToAPlainSentence) {
  struct Case {
    // Printed only when the row fails, to tell which of them it was.
    const char* what;
    const char* text;
    // Compared as a whole, so a lost space or a doubled full stop fails the row as well.
    const char* shown;
  };
  // Three rows mark the edges of the cut. In the chat history row it ends before "Local cache:",
  // so the second reason survives. In the shop row a sentence with its own advice comes first, so
  // the whole clause goes and no second advice is added. "Could notice" begins with the letters of
  // "Could not" but must not match.
  const Case cases[] = {
      {"a turn that reached no one",
       "Could not reach Nuvel: Failed to connect to 127.0.0.1 port 33745 after 0 ms: Couldn't connect to "
       "server",
       "Could not reach Nuvel. Check your connection and try again."},
      {"a wish that went nowhere",
       "Could not update Moonfall Wish: Operation timed out after 30001 milliseconds",
       "Could not update Moonfall Wish. Check your connection and try again."},
      {"a reader's detail is no transport failure", "Could not read owned items: missing field `amount`",
       "Could not read owned items: missing field `amount`"},
      {"a refused redirect says what was refused",
       "Could not reach Nuvel: redirect to another origin refused: http://127.0.0.1:1",
       "Could not reach Nuvel: redirect to another origin refused: http://127.0.0.1:1"},
      {"a local failure is no connection's", "Could not save local conversation cache: disk full",
       "Could not save local conversation cache: disk full"},
      {"a time-out of the client's own", "Could not load daily rewards: request timed out after 30000 ms",
       "Could not load daily rewards. Check your connection and try again."},
      {"the history's second reason stays",
       "Could not load chat history: Could not resolve host: api.nuvel.app Local cache: Could not resolve "
       "local history cache path.",
       "Could not load chat history. Check your connection and try again. Local cache: Could not resolve "
       "local history cache path."},
      {"our sentence before the clause stands alone",
       "Shop unavailable. Check your connection and retry. Could not fetch the hosted catalog: Failed to "
       "connect "
       "to 127.0.0.1 port 37187 after 0 ms: Couldn't connect to server",
       "Shop unavailable. Check your connection and retry."},
      {"a plain sentence passes", "Session expired. Sign in again.", "Session expired. Sign in again."},
      {"a sentence without a detail passes", "Could not open account recovery.",
       "Could not open account recovery."},
      {"a backend's own words pass", "Verify your email address to continue.",
       "Verify your email address to continue."},
      {"a clause inside a word is none", "Retry: Could notice the change", "Retry: Could notice the change"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_error_text(c.text), c.shown) << c.what;
}

// The same rule seen through the QString entry point: one text comes back unchanged, the other is
// cut.
TEST(ErrorWords, AShownErrorKeepsItsTextWhenNothingIsDropped) {
  EXPECT_EQ(shown_error(QStringLiteral("Passwords do not match.")),
            QStringLiteral("Passwords do not match."));
  // This detail stops at the port, with no "after 0 ms" behind it, and must still be recognised.
  EXPECT_EQ(shown_error(QStringLiteral("Could not reach Nuvel: Failed to connect to 127.0.0.1 port 1")),
            QStringLiteral("Could not reach Nuvel. Check your connection and try again."));
}

}  // namespace
}  // namespace nuvel::desktop::app_controller

// What the jobs whose action spends or grants something at the backend (a purchase, a wish spin, a reward
// claim) do after the action succeeded: reload the account's gems and energy into the same completion, and,
// when the command was cancelled after its request had left, report the outcome anyway.
//
// The reload and what its outcome does to the snapshot are the account jobs' (refresh_account_after_action).
// A failed reload never becomes an error of the action: it is a line on the standard error stream, and when
// it asks for the e-mail address to be verified, the stored sign-in state is shown and the status says so.
// What the action already gave is the backend's answer and stays shown on that path too (the shop lists, the
// wish and first-week states), so this puts back the parts the account jobs' function leaves out there.
//
// Such an outcome belongs to the account session its command was given in: once that session has ended (a
// sign-out, even one followed by a new sign-in), nothing of it is reloaded or shown.
//
// Threading: reload_account_after_action runs on the shared runtime inside a job; deliver_late_outcome and
// session_ended may be called from any thread, and the outcome is applied on the GUI thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "bridge/app_controller/requests.hpp"
#include "bridge/tasks/desktop_snapshot.hpp"

namespace nuvel::desktop::shop {

// Reloads the resources into the snapshot, keeping its shop, wish and first-week parts.
boost::asio::awaitable<tasks::DesktopSnapshot> reload_account_after_action(tasks::DesktopSnapshot snapshot);

// The outcome of an action whose command was cancelled after its request had left: on the GUI thread, while
// the account is still signed in and in the session the command was given in, its model parts (shop lists,
// resources, wish and daily-reward states) are shown; the status and the error texts stay as the
// cancellation left them.
void deliver_late_outcome(const std::optional<app_controller::LateOutcome>& late,
                          tasks::DesktopSnapshot snapshot);

// Whether the session the action's command was given in has ended.
bool session_ended(const std::optional<app_controller::LateOutcome>& late);

}  // namespace nuvel::desktop::shop

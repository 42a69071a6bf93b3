// What the jobs whose action spends or grants something at the backend (a purchase, a wish spin, a reward
// claim) do after the action succeeded: reload the account's gems and energy into the same completion, and,
// when the command was cancelled after its request had left, report the outcome anyway.
//
// The reload itself is the account service's; refresh_account_after_action, which turns its outcome into the
// snapshot, is a local stand-in for the account jobs' function of that purpose and goes once they provide
// it. A failed reload never becomes an error of the action: it is a line on the standard error stream, and
// when it asks for the e-mail address to be verified, the stored sign-in state is shown and the status says
// so, while what the action already gave (the shop lists, the wish or daily-reward state) is kept and shown.
//
// Threading: reload_account_after_action runs on the shared runtime inside a job; deliver_late_outcome may be
// called from any thread and applies the outcome on the GUI thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app_controller/gui_thread.hpp"
#include "bridge/app_controller/services.hpp"
#include "bridge/tasks/desktop_snapshot.hpp"
#include "desktop_records/account_records.hpp"
#include "support/result.hpp"

namespace nuvel::desktop::shop_rewards {

inline constexpr const char* kVerifyEmailSuffix = ". Verify your email to continue.";
inline constexpr const char* kResourcesFailureLine =
    "Action succeeded but account resources could not refresh: ";

// The snapshot with the outcome of the resources reload: the resources part on success; on the
// verification text the stored sign-in state, no resources part and the status text's suffix.
DesktopSnapshot refresh_account_after_action(DesktopSnapshot snapshot,
                                             Result<records::TokenStateResponse> resources,
                                             AccountService& account);

// Reloads the resources and passes the outcome to refresh_account_after_action.
boost::asio::awaitable<DesktopSnapshot> reload_account_after_action(DesktopSnapshot snapshot,
                                                                    std::shared_ptr<AccountService> account);

// The outcome of an action whose command was cancelled after its request had left: on the GUI thread, while
// the account is still signed in, its model parts (shop lists, resources, wish and daily-reward states) are
// shown; the status and the error texts stay as the cancellation left them.
void deliver_late_outcome(const std::optional<GuiThreadHandle>& handle, DesktopSnapshot snapshot);

}  // namespace nuvel::desktop::shop_rewards

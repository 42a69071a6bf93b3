/*
 * Reads the shop catalog with the account's owned items, and turns a chosen item or bundle into
 * one committed purchase POST. A refresh downloads the catalog first and asks for owned items only
 * when a session exists. A purchase downloads the catalog again, checks the choice against it, and
 * hands a filled PurchaseRequest to purchase(), which gathers session, client and URL before
 * send_purchase runs as committed work. Failures travel as Result texts, so the wording of an
 * error is part of the contract: refresh_shop compares one of them to decide between a failure and
 * a warning.
 */
#include "features/shop/shop_purchases.hpp"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "asio/coroutine_frames.hpp"
#include "features/identity/backend_url.hpp"
#include "features/identity/stored_session.hpp"
#include "support/committed_work.hpp"
#include "support/unicode_case.hpp"
#include "support/utf8.hpp"

namespace nuvel::shop {
namespace {

namespace asio = boost::asio;

// The identifier goes into a header, so the JSON body holds only the id, the character and the
// catalog sequence.
http::Request purchase_post(const identity::AuthSession& session, std::string url, std::string body,
                            const std::string& request_id) {
  http::Request request = identity::session_request("POST", std::move(url), session);
  request.headers.push_back({std::string(kPurchaseRequestIdHeader), request_id});
  identity::attach_json(request, std::move(body));
  return request;
}

// A catalog item or bundle as the purchase finds it by ID.
template <class View>
const View* find_by_id(const std::vector<View>& views, std::int64_t id) {
  // The search is linear and the first match wins should an id occur twice.
  const auto found =
      std::find_if(views.begin(), views.end(), [id](const View& view) { return view.id == id; });
  // The pointer refers into the caller's vector, so the catalog has to stay alive and unchanged
  // while it is used.
  return found == views.end() ? nullptr : &*found;
}

// "  Ada " becomes "ada". The catalog's character is not folded before the comparison, so only a
// lower-case catalog name can match.
std::string requested_character(std::string_view character) {
  return util::to_lower_unicode(util::trim_unicode_whitespace(character));
}

// The session is held by reference across the waits, so the awaiting caller must keep it alive;
// refresh_shop keeps it in its own frame.
asio::awaitable<Result<std::vector<records::OwnedShopItem>>> load_owned_items(
    const identity::AuthSession& session) {
  NUVEL_CO_TRY(client, identity::http_client());
  NUVEL_CO_TRY(url, identity::api_url(session.backend_base_url, kOwnedItemsPath));
  auto reply = identity::received(co_await client->send(identity::session_request("GET", url, session)));
  // With a response head the backend answered but its reply could not be read; without one there
  // was no answer at all. The two cases get different texts.
  if (!reply) {
    if (reply.error().head_received) co_return fail("Could not read owned items: " + reply.error().message);
    co_return fail("Could not load owned items: " + reply.error().message);
  }
  const int status = reply->response.status;
  // Tested before the general refusal, so that an expired session gets its fixed text whatever the
  // body says.
  if (status == 401) co_return fail(std::string(identity::kSessionExpired));
  // The text returned here is what refresh_shop compares with kVerificationRequiredText.
  if (!http::is_success_status(status))
    co_return fail(identity::mark_verification_required(session, identity::backend_error(*reply)));
  auto entries = records::read_owned_items(reply->response.body);
  if (!entries) co_return fail("Could not read owned items: " + entries.error().message);
  co_return owned_item_views(std::move(*entries));
}

// The request of a purchase, sent once the local checks passed: from here on the purchase is not abandoned.
struct PurchaseRequest {
  // The string_view members own nothing and are read after the network wait, so they must point to
  // static text, as the constants and literals from buy_item and buy_bundle do.
  std::string_view path;
  std::string body;
  std::string_view transport_prefix;
  std::string_view default_message;
  // The item or bundle id, copied into the outcome because the result takes its id from here and
  // not from the reply.
  std::int64_t purchased_id = 0;
  std::string request_id;
};

// Session, URL and purchase are taken by value so that the coroutine's frame owns them even when
// the caller stops waiting. The client is only borrowed and must outlive the send.
asio::awaitable<Result<ShopPurchase>> send_purchase(identity::AuthSession session, http::Client* client,
                                                    std::string url, PurchaseRequest purchase) {
  // Only the body is moved out of `purchase`; its prefix, default message and id are still needed
  // once the reply is in.
  http::Request request =
      purchase_post(session, std::move(url), std::move(purchase.body), purchase.request_id);
  auto reply = identity::received(co_await client->send(std::move(request)));
  // Neither failure tells whether the backend carried out the purchase, only that its answer is
  // unknown.
  if (!reply) {
    if (reply.error().head_received)
      co_return fail("Could not read the purchase response: " + reply.error().message);
    co_return fail(std::string(purchase.transport_prefix) + reply.error().message);
  }
  Result<ShopPurchase> outcome =
      read_purchase_response(*reply, purchase.default_message, purchase.purchased_id);
  // Every failed outcome passes through here, including the 401 text and an unreadable reply.
  if (!outcome) co_return fail(identity::mark_verification_required(session, outcome.error().message));
  co_return std::move(*outcome);
}

// Everything that can fail locally comes before the cancellation check, and that check comes right
// before the committed part.
asio::awaitable<Result<ShopPurchase>> purchase(PurchaseRequest request) {
  // The session is read after the catalog checks, so a signed-out user with a wrong choice hears
  // about the choice first.
  NUVEL_CO_TRY(session, identity::current_session());
  NUVEL_CO_TRY(client, identity::http_client());
  NUVEL_CO_TRY(url, identity::api_url(session.backend_base_url, request.path));
  // A command cancelled before the request leaves buys nothing.
  const bool cancelled = co_await util::was_cancelled();
  if (cancelled) co_return fail(std::string(kPurchaseCancelled));
  // The URL was built from the session and the request's path above, so both can be moved away
  // now.
  Result<ShopPurchase> bought = co_await util::run_committed(
      send_purchase(std::move(session), client, std::move(url), std::move(request)));
  co_return bought;
}

}  // namespace

// The result is 45 characters long: 9 for the prefix and 36 for the UUID.
std::string new_purchase_request_id() {
  // One generator per thread: it is not safe to share, and seeding one costs more than a purchase id.
  thread_local boost::uuids::random_generator generator;
  return "purchase-" + boost::uuids::to_string(generator());
}

// Takes the entries by value so that their character strings can be moved into the views. The
// order is kept, but the result may be shorter than the input.
std::vector<records::OwnedShopItem> owned_item_views(std::vector<records::RemoteOwnedItem> entries) {
  std::vector<records::OwnedShopItem> owned;
  owned.reserve(entries.size());
  for (records::RemoteOwnedItem& entry : entries) {
    if (!entry.shop_item) continue;
    records::OwnedShopItem view;
    view.shop_item_id = entry.shop_item->id;
    // A character of blanks only stays absent; any other is moved over untrimmed, so " ada " keeps
    // its spaces.
    if (entry.character && !util::is_blank(*entry.character)) view.character = std::move(entry.character);
    view.amount = entry.amount;
    owned.push_back(std::move(view));
  }
  return owned;
}

// The status is judged before the body is parsed, so a refusal is never read as a purchase, even
// if its body would fit.
Result<ShopPurchase> read_purchase_response(const identity::ReceivedReply& reply,
                                            std::string_view default_message, std::int64_t purchased_id) {
  const int status = reply.response.status;
  if (status == 401) return fail(std::string(identity::kSessionExpired));
  if (!http::is_success_status(status)) return fail(identity::backend_error(reply));
  auto response = records::read_purchase_response(reply.response.body);
  if (!response) return fail("Could not read the purchase response: " + response.error().message);
  ShopPurchase outcome;
  outcome.purchased_id = purchased_id;
  // A success text that is missing or blank gives way to the default, so "  " for an item shows
  // "Item purchased".
  outcome.message = response->success && !util::is_blank(*response->success) ? *response->success
                                                                             : std::string(default_message);
  outcome.balance = response->num_tokens;
  return outcome;
}

// The session is read once, before the download, and that snapshot decides both signed_in and
// whether owned items are requested.
asio::awaitable<Result<ShopRefresh>> refresh_shop() {
  // Signed out is not an error here: the catalog is public.
  Result<identity::AuthSession> session = identity::current_session();
  ShopRefresh refresh;
  refresh.signed_in = session.has_value();
  Result<ShopCatalog> catalog = co_await fetch_hosted_catalog();
  // Returned as a value with available still false and the lists empty; owned items are not
  // requested without a catalog.
  if (!catalog) {
    refresh.warning = std::string(kShopUnavailableRetry) + catalog.error().message;
    co_return refresh;
  }
  refresh.catalog_version = std::move(catalog->catalog_version);
  refresh.items = std::move(catalog->items);
  refresh.bundles = std::move(catalog->bundles);
  refresh.catalog_sequence = catalog->catalog_sequence;
  refresh.available = true;
  if (!session) co_return refresh;
  Result<std::vector<records::OwnedShopItem>> owned = co_await load_owned_items(*session);
  if (owned) {
    refresh.owned = std::move(*owned);
  } else if (owned.error().message == identity::kVerificationRequiredText) {
    // Only this exact text turns the whole refresh into a failure, and the catalog already loaded
    // is dropped with it.
    co_return owned.error();
  } else {
    // Other owned-item errors keep the catalog: available stays true and owned stays empty beside
    // the warning.
    refresh.warning = owned.error().message;
  }
  co_return refresh;
}

// The checks run from the item to the character, and the first that fails gives the text. `item`
// points into the local catalog, which must therefore live until the request is built.
// `selectable` must hold a callable, since calling an empty std::function throws.
asio::awaitable<Result<ShopPurchase>> buy_item(std::int64_t item_id, std::string character,
                                               SelectionCheck selectable, std::string request_id) {
  Result<ShopCatalog> catalog = co_await fetch_hosted_catalog();
  if (!catalog) co_return fail(std::string(kShopUnavailableRefresh) + catalog.error().message);
  const records::ShopItemView* item = find_by_id(catalog->items, item_id);
  if (item == nullptr) co_return fail("Shop item was not found in the current hosted catalog.");
  // The id equals item_id here, so the second test refuses zero and negative ids that the catalog
  // itself contains.
  if (item->purchase_kind != "backend" || item->id < 1)
    co_return fail("This item is only available through the mobile store.");
  if (!item->shop_visible) co_return fail("This item is only available in a bundle.");
  std::string chosen = requested_character(character);
  if (item->is_character_related) {
    const std::string owner = item->character.value_or(std::string());
    if (owner != chosen) co_return fail("This item belongs to " + owner + ".");
    // Asked only after the owner matched, so the selection check sees the trimmed, lower-case
    // name.
    if (std::optional<std::string> refused = selectable(chosen)) co_return fail(std::move(*refused));
  } else {
    // An item for everyone is sent with an empty character, whatever the caller passed, and
    // without asking `selectable`.
    chosen.clear();
  }
  // The cast is needed because braces refuse an implicit conversion from unsigned to signed.
  const records::BuyItemRequest body{item_id, std::move(chosen),
                                     static_cast<std::int64_t>(catalog->catalog_sequence)};
  // Named first: g++ 12 miscompiles a braced list holding string literals inside a co_await expression.
  PurchaseRequest request{kBuyItemPath,   body.to_body(), "Could not purchase the item: ",
                          kItemPurchased, item_id,        std::move(request_id)};
  co_return co_await purchase(std::move(request));
}

// Follows buy_item without the purchase-kind and visibility checks. The character is compared for
// every bundle and is always sent.
asio::awaitable<Result<ShopPurchase>> buy_bundle(std::int64_t bundle_id, std::string character,
                                                 SelectionCheck selectable, std::string request_id) {
  Result<ShopCatalog> catalog = co_await fetch_hosted_catalog();
  if (!catalog) co_return fail(std::string(kShopUnavailableRefresh) + catalog.error().message);
  const records::ShopBundleView* bundle = find_by_id(catalog->bundles, bundle_id);
  if (bundle == nullptr) co_return fail("Bundle was not found in the current hosted catalog.");
  std::string chosen = requested_character(character);
  if (bundle->character != chosen) co_return fail("This bundle belongs to " + bundle->character + ".");
  if (std::optional<std::string> refused = selectable(chosen)) co_return fail(std::move(*refused));
  const records::BuyBundleRequest body{bundle_id, std::move(chosen),
                                       static_cast<std::int64_t>(catalog->catalog_sequence)};
  PurchaseRequest request{kBuyBundlePath,   body.to_body(), "Could not purchase the bundle: ",
                          kBundlePurchased, bundle_id,      std::move(request_id)};
  co_return co_await purchase(std::move(request));
}

}  // namespace nuvel::shop

#include "bridge/features/media/shop_media_fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "bridge/tasks/cancellable.hpp"
#include "bridge/tasks/shared_runtime.hpp"

namespace nuvel::desktop::media {

namespace asio = boost::asio;

// The strand of all media work, and the places among the fetches: a channel whose buffer holds one message
// per place, so that a send waits while every place is taken and a receive gives one back. Both are touched
// on the strand only.
struct MediaStrand {
  explicit MediaStrand(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), places(strand, kMaxMediaFetchesAtOnce) {}
  asio::strand<asio::any_io_executor> strand;
  asio::experimental::channel<void(boost::system::error_code)> places;
};

namespace {

using StrandState = std::variant<MediaStrand*, std::string>;

StrandState make_media_strand() {
  const Result<asio::any_io_executor> runtime = tasks::shared_runtime();
  if (!runtime) return runtime.error().message;
  // Never destroyed, as the runtime itself: work may still be ending while the process exits.
  return new MediaStrand(*runtime);  // NOLINT(cppcoreguidelines-owning-memory)
}

Result<MediaStrand*> media_strand() {
  static const StrandState state = make_media_strand();
  if (const std::string* failure = std::get_if<std::string>(&state)) return fail(*failure);
  return std::get<MediaStrand*>(state);
}

asio::awaitable<void> run_media_work(std::function<asio::awaitable<void>()> work) {
  // The work looks at its own outcomes after a cancellation; none of its waits throws for it.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await work();
}

}  // namespace

MediaTurn::~MediaTurn() {
  if (owner_ == nullptr) return;
  MediaStrand* owner = owner_;
  asio::post(owner->strand, [owner] { (void)owner->places.try_receive([](boost::system::error_code) {}); });
}

asio::awaitable<Result<MediaTurn>> wait_for_media_turn() {
  NUVEL_CO_TRY(strand, media_strand());
  auto [error] =
      co_await strand->places.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail("the media fetch was cancelled");
  co_return MediaTurn(strand);
}

void MediaWork::cancel() {
  asio::post(strand_->strand,
             [self = shared_from_this()] { tasks::detail::abandon_terminally(self->signal_); });
}

Result<std::shared_ptr<MediaWork>> spawn_media_work(std::function<asio::awaitable<void>()> work) {
  NUVEL_TRY(strand, media_strand());
  auto handle = std::make_shared<MediaWork>(strand);
  asio::co_spawn(strand->strand, run_media_work(std::move(work)),
                 asio::bind_cancellation_slot(handle->slot(), [handle](const std::exception_ptr&) {}));
  return handle;
}

}  // namespace nuvel::desktop::media

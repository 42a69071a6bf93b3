// The shop's pictures and videos as the pages show them are fetched on the desktop's shared runtime, on one
// strand for all of them, and at most kMaxMediaFetchesAtOnce hold a body at a time: a page of cards asks
// for many pictures at once, and each may carry 8 MiB (a video 32 MiB), so what the fetches hold together
// stays bounded however many cards there are. Each piece of work can be abandoned from any thread.
//
// Threading: spawn_media_work and MediaWork::cancel may be called from any thread. The work runs on the
// media strand; wait_for_media_turn is awaited only inside such work. A turn is given back wherever it goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "support/result.hpp"

namespace nuvel::desktop::media {

inline constexpr std::size_t kMaxMediaFetchesAtOnce = 4;

struct MediaStrand;

// One of the places among the fetches, held while a body is fetched and decoded or written; given back when
// it goes. Move-only.
class MediaTurn {
 public:
  explicit MediaTurn(MediaStrand* owner) : owner_(owner) {}
  MediaTurn(MediaTurn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  MediaTurn& operator=(MediaTurn&&) = delete;
  MediaTurn(const MediaTurn&) = delete;
  MediaTurn& operator=(const MediaTurn&) = delete;
  ~MediaTurn();

 private:
  MediaStrand* owner_;
};

// Waits for a free place, in the order the work asked. Errors: "the media fetch was cancelled" when the work
// is abandoned first; the shared runtime's creation failure.
boost::asio::awaitable<Result<MediaTurn>> wait_for_media_turn();

// A piece of media work in flight.
class MediaWork : public std::enable_shared_from_this<MediaWork> {
 public:
  explicit MediaWork(MediaStrand* strand) : strand_(strand) {}

  // Abandons the work where it waits (its fetch is taken out of the HTTP client at once); the work then ends
  // with its own cancelled outcome. Any number of times, from any thread, also after the work ended.
  void cancel();

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  MediaStrand* strand_;
  boost::asio::cancellation_signal signal_;  // touched on the media strand only
};

// Starts `work` on the media strand. The work reports its outcome itself, cancellation included; an
// exception that escapes it is dropped. Errors: the shared runtime's creation failure (the work is not run).
Result<std::shared_ptr<MediaWork>> spawn_media_work(std::function<boost::asio::awaitable<void>()> work);

}  // namespace nuvel::desktop::media

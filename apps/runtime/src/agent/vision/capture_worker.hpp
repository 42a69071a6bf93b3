// What the screen and camera workers share: a dedicated thread named after its device that opens the
// device, reports its start-up, and then answers frame requests one at a time in arrival order until the
// last handle of its request channel is gone. A handle sends a one-shot reply slot and waits at most
// kReplyDeadline for the answer (tests that are not about the deadline may give a longer one).
//
// Threading: spawn_capture_thread blocks its caller until the thread has opened its device (or failed).
// CaptureWorker handles are copied freely and used from the agent's asynchronous runtime; request_frame
// waits asynchronously. The device lives and dies on the worker thread. The thread is detached: nobody
// joins it, and it ends after the request it is serving once the channel closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/vision/capture_reply.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/named_thread.hpp"
#include "support/result.hpp"

namespace nuvel::runtime::vision {

inline constexpr std::chrono::seconds kReplyDeadline{2};

// Whole milliseconds since `start`, as the workers time their steps.
inline std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The texts the channel's ends report, as the worker's errors carry them.
inline constexpr std::string_view kSendClosedText = "sending on a closed channel";
inline constexpr std::string_view kReplyDroppedText = "channel closed";
inline constexpr std::string_view kReceiveClosedText = "receiving on a closed channel";

// The device side of a worker, made and used on the worker thread only.
template <class Frame>
class FrameProducer {
 public:
  virtual ~FrameProducer() = default;
  virtual Result<Frame> produce() = 0;
};

template <class Frame>
using ProducerFactory = std::function<Result<std::unique_ptr<FrameProducer<Frame>>>()>;

template <class Frame>
class CaptureWorker;

// Starts the thread `device` ("screen" or "camera"), which opens its device with `open` and serves frames;
// logs go to `log_target`. Errors: "spawn <device> thread: <system error>", the device's start-up error
// unchanged, "<device> thread died during init: receiving on a closed channel".
template <class Frame>
Result<CaptureWorker<Frame>> spawn_capture_thread(util::ThreadName device, std::string_view log_target,
                                                  ProducerFactory<Frame> open,
                                                  std::chrono::milliseconds reply_deadline = kReplyDeadline);

template <class Frame>
class CaptureWorker {
 public:
  // One frame, or: "<device> worker stopped: sending on a closed channel", "<device> capture timed out",
  // "<device> worker dropped response: channel closed", or the worker's own error text.
  boost::asio::awaitable<Result<Frame>> request_frame() const {
    auto slot = std::make_shared<ReplySlot<Frame>>();
    if (!requests_.send(ReplySender<Frame>(slot))) {
      co_return fail(device_ + " worker stopped: " + std::string(kSendClosedText));
    }
    auto outcome = co_await await_reply(slot, std::chrono::steady_clock::now() + reply_deadline_);
    if (auto* missing = std::get_if<ReplyMissing>(&outcome)) {
      if (*missing == ReplyMissing::timed_out) co_return fail(device_ + " capture timed out");
      co_return fail(device_ + " worker dropped response: " + std::string(kReplyDroppedText));
    }
    co_return std::move(std::get<Result<Frame>>(outcome));
  }

 private:
  template <class F>
  friend Result<CaptureWorker<F>> spawn_capture_thread(util::ThreadName, std::string_view, ProducerFactory<F>,
                                                       std::chrono::milliseconds);

  CaptureWorker(std::string device, util::Sender<ReplySender<Frame>> requests,
                std::chrono::milliseconds reply_deadline)
      : device_(std::move(device)), requests_(std::move(requests)), reply_deadline_(reply_deadline) {}

  std::string device_;
  util::Sender<ReplySender<Frame>> requests_;
  std::chrono::milliseconds reply_deadline_;
};

template <class Frame>
Result<CaptureWorker<Frame>> spawn_capture_thread(util::ThreadName device, std::string_view log_target,
                                                  ProducerFactory<Frame> open,
                                                  std::chrono::milliseconds reply_deadline) {
  auto [request_sender, request_receiver] = util::make_channel<ReplySender<Frame>>(util::kUnboundedCapacity);
  auto [startup_sender, startup_receiver] = util::make_channel<Result<void>>(util::kUnboundedCapacity);
  auto thread = util::start_named_thread(
      device,
      [device = std::string(device.view()), log_target = std::string(log_target), open = std::move(open),
       requests = std::move(request_receiver), startup = std::move(startup_sender)]() mutable {
        std::unique_ptr<FrameProducer<Frame>> producer;
        {
          auto opened = open();
          if (!opened) {
            startup.send(opened.error());
            return;
          }
          producer = std::move(*opened);
          startup.send(Result<void>());
        }
        while (auto request = requests.receive()) {
          Result<Frame> reply = producer->produce();
          if (!request->send(std::move(reply))) {
            logging::log_debug(log_target, device + " capture result arrived after caller timed out");
          }
        }
        // The device is released here, on its own thread.
      });
  if (!thread) return fail("spawn " + std::string(device.view()) + " thread: " + thread.error().message);
  thread->detach();
  auto report = startup_receiver.receive();
  if (!report)
    return fail(std::string(device.view()) + " thread died during init: " + std::string(kReceiveClosedText));
  if (!*report) return report->error();
  return CaptureWorker<Frame>(std::string(device.view()), std::move(request_sender), reply_deadline);
}

}  // namespace nuvel::runtime::vision

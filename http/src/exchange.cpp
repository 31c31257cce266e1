/*
 * Turns a callback-driven transfer into a blocking call. The loop feeds head, body pieces and
 * outcome to a shared collector while the caller sleeps, and completion wakes the caller, which
 * takes the gathered result. Error wording stands apart and needs only the error, the URL and
 * whether a head arrived.
 */
#include "qel/http/exchange.hpp"

#include <condition_variable>
#include <mutex>

#include "qel/http/url.hpp"

namespace qel::http {
namespace {

// Collects the exchange on the loop's thread; the waiting caller reads it
// once `done` is set.
class Collector : public TransferHandler {
 public:
  explicit Collector(size_t cap) : cap_(cap) {}

  BodyAction on_head(const ResponseHead& head) override {
    result_.head = head;
    return BodyAction::Continue;
  }
  BodyAction on_body(std::string_view piece) override {
    // Cannot wrap, as the body never grows past the cap. A piece that exactly fills it also counts
    // as capped: with a cap of 10 and 7 bytes held, a piece of 3 is kept whole, yet the transfer
    // stops.
    const size_t room = cap_ - result_.body.size();
    if (piece.size() >= room) {
      result_.body.append(piece.substr(0, room));
      result_.body_capped = true;
      return BodyAction::Stop;
    }
    result_.body.append(piece);
    return BodyAction::Continue;
  }
  void on_complete(const TransferOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    result_.outcome = outcome;
    done_ = true;
    ready_.notify_all();
  }

  Exchange wait() {
    // The head and body are written without the lock; seeing `done_` under it makes them visible
    // here. The result is moved out, so call this once.
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return done_; });
    return std::move(result_);
  }

 private:
  size_t cap_;
  Exchange result_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
};

}  // namespace

// Blocks until completion, so calling it on the loop's own thread would wait forever.
Exchange exchange(Loop& loop, std::shared_ptr<const Client> client, Request request,
                  size_t body_cap) {
  auto collector = std::make_shared<Collector>(body_cap);
  loop.start(std::move(client), std::move(request), collector);
  return collector->wait();
}

std::string client_error_text(const TransferError& error, bool head_arrived, std::string_view url) {
  const std::string for_url = " for url (" + mask_url_password(url) + ")";
  using Kind = TransferError::Kind;
  switch (error.kind) {
    case Kind::InvalidRequest:
      return "builder error" + for_url;
    case Kind::TooManyRedirects:
    case Kind::RedirectRefused:
      return "error following redirect" + for_url;
    default:
      break;
  }
  if (head_arrived) return "request or response body error" + for_url + ": " + error.message();
  return "error sending request" + for_url + ": " + error.message();
}

}  // namespace qel::http

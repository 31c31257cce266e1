#pragma once
// The loop's insides: the worker's state and one transfer's curl easy
// handle. Everything here but the posted queue belongs to the worker thread.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qel/http/loop.hpp"

namespace qel::http {

using Clock = std::chrono::steady_clock;

struct Transfer {
  Loop::TransferId id = 0;
  Loop::Core* core = nullptr;
  std::shared_ptr<const Client> client;
  Request request;  // this hop's: a redirect may change method and body
  std::shared_ptr<TransferHandler> handler;
  CancelSubscription subscription;
  std::optional<Clock::time_point> deadline;  // of the whole exchange
  int max_redirects = 0;
  bool keeps_origin = false;  // no redirect to another origin is followed

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool attached = false;  // added to the multi handle
  char error_buffer[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  bool head_delivered = false;
  std::optional<std::string> body_coding;  // the head's content coding, when not identity
  int redirects = 0;
  std::optional<std::string> next_url;  // a redirect to follow when this hop ends
  std::optional<TransferError> layer_error;
  curl_slist* resolve_list = nullptr;
  std::optional<std::string> peer_refusal;  // the last refusal of the peer guard
  bool cancelled = false;                   // no further byte is taken
  bool stopped = false;                     // the handler asked to stop
  bool finishing = false;                   // its completion is posted

  ~Transfer();
  // Builds this hop's easy handle; the failure says why nothing was sent.
  std::optional<TransferError> open_hop();
  void close_hop();

  size_t header_line(std::string_view line);
  size_t body_bytes(const char* data, size_t size);
  // False when the transfer must stop here.
  bool finish_head();
  bool prepare_redirect(const std::string& location);
};

// The checks made before anything is sent.
std::optional<TransferError> check_request(const Request& request);
TransferError curl_error(CURLcode code, const char* detail);

struct Loop::Core {
  struct Timer {
    std::function<void(bool cancelled)> callback;
    CancelSubscription subscription;
    Clock::time_point deadline;
  };

  CURLM* multi = nullptr;
  std::thread thread;
  std::thread::id thread_id;

  std::mutex mutex;  // guards `posted` and `stopping`
  std::vector<std::function<void()>> posted;
  bool stopping = false;

  std::atomic<uint64_t> next_id{1};

  // Worker thread only.
  std::unordered_map<TransferId, std::unique_ptr<Transfer>> transfers;
  std::map<std::pair<Clock::time_point, TimerId>, TimerId> timer_order;
  std::unordered_map<TimerId, Timer> timers;
  bool in_curl = false;  // inside curl_multi_perform: multi calls must wait
  std::vector<TransferId> deferred_cancels;

  ~Core();
  bool on_worker() const { return std::this_thread::get_id() == thread_id; }
  bool post(std::function<void()> task);
  void run();

  void begin(TransferId id, std::shared_ptr<const Client> client, Request request,
             std::shared_ptr<TransferHandler> handler, std::optional<CancelToken> token);
  void cancel(TransferId id);
  void attach(Transfer& transfer);
  void finish_later(Transfer& transfer, TransferError error);
  void complete(TransferId id, TransferOutcome outcome);
  void on_done(TransferId id, CURLcode code);
  void restart(Transfer& transfer);

  void add_timer(TimerId id, Clock::time_point deadline, std::function<void(bool)> callback,
                 const CancelToken* token);
  void fire_timer(TimerId id, bool cancelled);
  void cancel_timer(TimerId id);
  std::optional<Clock::time_point> next_deadline() const;
  void run_due_timers();
};

}  // namespace qel::http

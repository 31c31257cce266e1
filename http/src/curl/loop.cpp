// The worker: curl_multi_poll waits for sockets, curl's own time-outs, the
// next timer and posted tasks (curl_multi_wakeup) at once.
#include <algorithm>
#include <climits>

#include "curl/core.hpp"
#include "curl/global.hpp"
#include "qel/platform/os_error.hpp"

namespace qel::http {

Result<std::shared_ptr<Loop>> Loop::create() {
  if (auto ready = ensure_curl_global(); !ready) return std::move(ready).take_error();
  auto core = std::make_shared<Core>();
  core->multi = curl_multi_init();
  if (core->multi == nullptr) return fail("could not create a curl multi handle");
  {
    // The worker's first step takes this lock, so it sees `thread_id` set.
    std::lock_guard lock(core->mutex);
    try {
      core->thread = std::thread([core] { core->run(); });
    } catch (const std::system_error& error) {
      return fail("could not start the HTTP worker thread: " +
                  platform::os_error_text(error.code().value()));
    }
    core->thread_id = core->thread.get_id();
  }
  return std::shared_ptr<Loop>(new Loop(core));
}

Loop::Loop(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Loop::~Loop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    curl_multi_wakeup(core_->multi);
  }
  if (core_->on_worker()) {
    core_->thread.detach();  // the worker holds the core until it ends
  } else {
    core_->thread.join();
  }
}

bool Loop::post(std::function<void()> task) {
  return core_->post(std::move(task));
}

Loop::TransferId Loop::start(std::shared_ptr<const Client> client, Request request,
                             std::shared_ptr<TransferHandler> handler,
                             std::optional<CancelToken> token) {
  const TransferId id = core_->next_id.fetch_add(1);
  Core* core = core_.get();
  if (core->on_worker()) {
    core->begin(id, std::move(client), std::move(request), std::move(handler), std::move(token));
  } else {
    core->post([core, id, client = std::move(client), request = std::move(request),
                handler = std::move(handler), token = std::move(token)]() mutable {
      core->begin(id, std::move(client), std::move(request), std::move(handler), std::move(token));
    });
  }
  return id;
}

void Loop::cancel(TransferId id) {
  Core* core = core_.get();
  if (core->on_worker()) {
    core->cancel(id);
  } else {
    core->post([core, id] { core->cancel(id); });
  }
}

Loop::TimerId Loop::add_timer(std::chrono::milliseconds delay, std::function<void()> callback) {
  const TimerId id = core_->next_id.fetch_add(1);
  const auto deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  auto wrapped = [callback = std::move(callback)](bool) { callback(); };
  Core* core = core_.get();
  if (core->on_worker()) {
    core->add_timer(id, deadline, std::move(wrapped), nullptr);
  } else {
    core->post([core, id, deadline, wrapped = std::move(wrapped)]() mutable {
      core->add_timer(id, deadline, std::move(wrapped), nullptr);
    });
  }
  return id;
}

Loop::TimerId Loop::add_timer(std::chrono::milliseconds delay, const CancelToken& token,
                              std::function<void(bool cancelled)> callback) {
  const TimerId id = core_->next_id.fetch_add(1);
  const auto deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  Core* core = core_.get();
  if (core->on_worker()) {
    core->add_timer(id, deadline, std::move(callback), &token);
  } else {
    core->post([core, id, deadline, token, callback = std::move(callback)]() mutable {
      core->add_timer(id, deadline, std::move(callback), &token);
    });
  }
  return id;
}

void Loop::cancel_timer(TimerId id) {
  Core* core = core_.get();
  if (core->on_worker()) {
    core->cancel_timer(id);
  } else {
    core->post([core, id] { core->cancel_timer(id); });
  }
}

bool Loop::in_loop_thread() const {
  return core_->on_worker();
}

// ---- the worker

Loop::Core::~Core() {
  // Released without being called: handlers are dropped, not completed.
  auto left = std::move(transfers);
  for (auto& [id, transfer] : left) {
    if (transfer->attached) curl_multi_remove_handle(multi, transfer->easy);
    transfer->attached = false;
  }
  left.clear();
  timers.clear();
  timer_order.clear();
  posted.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
}

bool Loop::Core::post(std::function<void()> task) {
  std::lock_guard lock(mutex);
  if (stopping) return false;
  posted.push_back(std::move(task));
  // Under the lock: a loop destroyed on its own thread waits for this call
  // before its worker may end and release the multi handle.
  curl_multi_wakeup(multi);
  return true;
}

void Loop::Core::run() {
  std::vector<std::function<void()>> batch;
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      batch.swap(posted);
    }
    for (auto& task : batch) task();
    batch.clear();

    int running = 0;
    in_curl = true;
    curl_multi_perform(multi, &running);
    in_curl = false;
    for (const TransferId id : std::exchange(deferred_cancels, {})) cancel(id);

    std::vector<std::pair<TransferId, CURLcode>> done;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer != nullptr) done.emplace_back(transfer->id, message->data.result);
    }
    for (const auto& [id, code] : done) on_done(id, code);

    run_due_timers();

    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (!posted.empty()) continue;
    }
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    long wait = curl_wait < 0 ? 60000 : curl_wait;
    if (auto next = next_deadline()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      wait = std::min<long>(wait, std::max<long>(0, static_cast<long>(until.count())));
    }
    if (wait > 0)
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(wait, long{INT_MAX})), nullptr);
  }
}

// ---- timers

void Loop::Core::add_timer(TimerId id, Clock::time_point deadline,
                           std::function<void(bool)> callback, const CancelToken* token) {
  Timer& timer = timers[id];
  timer.callback = std::move(callback);
  timer.deadline = deadline;
  timer_order.emplace(std::make_pair(deadline, id), id);
  if (token != nullptr) {
    // Subscribing to a cancelled token calls back at once; the firing is
    // posted so that it never runs inside this call.
    timer.subscription =
        token->subscribe([this, id] { post([this, id] { fire_timer(id, true); }); });
  }
}

void Loop::Core::fire_timer(TimerId id, bool cancelled) {
  auto found = timers.find(id);
  if (found == timers.end()) return;
  Timer timer = std::move(found->second);
  timers.erase(found);
  timer_order.erase(std::make_pair(timer.deadline, id));
  timer.subscription.reset();
  timer.callback(cancelled);
}

void Loop::Core::cancel_timer(TimerId id) {
  auto found = timers.find(id);
  if (found == timers.end()) return;
  timer_order.erase(std::make_pair(found->second.deadline, id));
  Timer timer = std::move(found->second);
  timers.erase(found);
}

std::optional<Clock::time_point> Loop::Core::next_deadline() const {
  if (timer_order.empty()) return std::nullopt;
  return timer_order.begin()->first.first;
}

void Loop::Core::run_due_timers() {
  const auto now = Clock::now();
  std::vector<TimerId> due;
  for (const auto& [key, id] : timer_order) {
    if (key.first > now) break;
    due.push_back(id);
  }
  for (const TimerId id : due) fire_timer(id, false);
}

}  // namespace qel::http

// The plug-in's registration body and host callbacks: keeps the host table,
// subscribes to the run events and the key event, registers F8 and /stats,
// draws the footer once and starts the monitor thread that redraws it every
// second.
//
// Process-wide state is allocated once and never destroyed, so a process
// may exit while the monitor thread still runs.
#include "plugin.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "footer.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/events.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/plugin_thread.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "run_stats.hpp"
#include "stats_command.hpp"

namespace {

using namespace qel;
using stats::RunStats;

// Filled by register_run_stats before it subscribes any handler.
sdk::OnceTable& stored_table() {
  static auto* table = new sdk::OnceTable;
  return *table;
}

// The statistics lock and its record. A fault inside a locked section
// unwinds through the guard, so the lock stays usable.
struct Statistics {
  std::mutex lock;
  RunStats record;
};
Statistics& statistics() {
  static auto* shared = new Statistics;
  return *shared;
}

// Built afresh for each render from the kept table's link; the clock stays the default steady
// clock.
stats::FooterHost footer_host() {
  stats::FooterHost host;
  host.link = stored_table().link();
  return host;
}

// The caller holds Statistics::lock, which also keeps the monitor thread and the host callbacks
// from interleaving their requests.
void render_locked(RunStats& record) {
  stats::render_monitor(record, footer_host());
}

// The monitor thread's stop channel: a stop request, or the sender gone.
struct StopChannel {
  std::mutex lock;
  std::condition_variable wake;
  bool stopped = false;
};

// The channel is shared with the thread's closure, so it lives until both the handle and the loop
// have let go of it.
struct MonitorHandle {
  std::shared_ptr<StopChannel> stop;
  qel::platform::Thread thread;
};

// The lock serialises starting and stopping. The monitor thread does not take it, so stop_monitor
// can hold it through the join.
struct MonitorSlot {
  std::mutex lock;
  std::optional<MonitorHandle> handle;
};
MonitorSlot& monitor_slot() {
  static auto* slot = new MonitorSlot;
  return *slot;
}

void monitor_loop(const std::shared_ptr<StopChannel>& stop) {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(stop->lock);
      // The wait is both the one-second tick and the stop signal. The predicate is tested before
      // sleeping, so a stop requested during a redraw returns at once, and a spurious wake does
      // not cause an early redraw.
      if (stop->wake.wait_for(hold, std::chrono::seconds(1), [&] { return stop->stopped; })) {
        return;
      }
    }
    // The channel's lock is released by now, so a stop request does not have to wait for a redraw
    // and its host calls.
    Statistics& shared = statistics();
    std::lock_guard<std::mutex> hold(shared.lock);
    render_locked(shared.record);
  }
}

// Ends the monitor thread and waits for it; a second call finds the slot empty and returns. The
// caller must not hold the statistics lock, because the thread may need it to finish a redraw
// before the join can succeed.
void stop_monitor() {
  MonitorSlot& slot = monitor_slot();
  std::lock_guard<std::mutex> hold(slot.lock);
  std::optional<MonitorHandle> handle = std::move(slot.handle);
  // Moving out of an optional leaves it engaged, so without the reset a later registration would
  // see a handle and start no thread.
  slot.handle.reset();
  if (!handle) return;
  {
    // Setting the flag under the lock keeps it from falling between the loop's predicate test and
    // its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> stop_hold(handle->stop->lock);
    handle->stop->stopped = true;
  }
  handle->stop->wake.notify_all();
  if (handle->thread.joinable()) handle->thread.join();
}

// Absent and malformed text both become a JSON null, so a bad payload does not stop the event
// itself from being counted.
json::Value parse_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  return parsed ? std::move(parsed).value() : json::Value(nullptr);
}

uint32_t handle_run_event(const abi::HostEvent* event) {
  const abi::EventKind kind = sdk::event_kind(event);
  if (kind == abi::EventKind::SessionShutdown) {
    // Runs before the statistics lock is taken, as the join requires, and ensures that no tick
    // redraws after the final render below.
    stop_monitor();
    Statistics& shared = statistics();
    std::lock_guard<std::mutex> hold(shared.lock);
    // With the monitor off, the render sends "hide" if the footer was showing.
    shared.record.monitor_on = false;
    render_locked(shared.record);
    return 0;
  }
  // Without a kept table the event is dropped before any parsing or counting.
  if (stored_table().get() == nullptr) return 0;
  json::Value payload = nullptr;
  // Parsing happens outside the lock, and just for the kinds whose statistics read a payload; the
  // step event carries its text in the other field.
  if (kind == abi::EventKind::MessageUpdate || kind == abi::EventKind::MessageEnd) {
    payload = parse_or_null(sdk::event_text(event));
  } else if (kind == abi::EventKind::StepStart) {
    payload = parse_or_null(sdk::event_text_other(event));
  }
  Statistics& shared = statistics();
  std::lock_guard<std::mutex> hold(shared.lock);
  stats::update_run_stats(shared.record, kind, payload, std::chrono::steady_clock::now());
  // Streamed updates can arrive in quick succession, so their effect waits for the monitor's next
  // tick; the other kinds redraw at once.
  if (kind != abi::EventKind::MessageUpdate) render_locked(shared.record);
  return 0;
}

uint32_t handle_key_event(const abi::HostEvent* event) {
  const json::Value payload = parse_or_null(sdk::event_text_other(event).value_or(""));
  Statistics& shared = statistics();
  std::lock_guard<std::mutex> hold(shared.lock);
  const bool was_on = shared.record.monitor_on;
  const uint32_t result = stats::match_monitor_key(shared.record, payload);
  // The result cannot decide this, because a repeat or release of F8 also answers 3 without
  // flipping anything.
  if (shared.record.monitor_on != was_on) render_locked(shared.record);
  return result;
}

uint32_t run_stats_command(const abi::HostStr* input, abi::HostStr* reply) {
  std::string bytes;
  if (input != nullptr && input->ptr != nullptr && input->len != 0) {
    bytes.assign(input->ptr, input->len);
  }
  // Checked before the argument is applied, so a call that cannot be answered changes nothing.
  if (reply == nullptr) return 1;
  Statistics& shared = statistics();
  std::lock_guard<std::mutex> hold(shared.lock);
  auto parsed = json::parse(bytes);
  // "help" is none of the handled words, so unparsable input or a missing "args" yields the usage
  // text and leaves the monitor as it was.
  const std::string argument =
      parsed ? json::string_member_or(*parsed, "args", "help") : std::string("help");
  const char* text = stats::apply_stats_argument(shared.record, argument);
  render_locked(shared.record);
  sdk::ReplyHolder holder{reply};
  (void)sdk::set_reply_slot(holder, sdk::command_reply_json(text));
  return 0;
}

// Each handler answers 1 after a fault inside its body.
extern "C" uint32_t on_key_event(const abi::HostEvent* event, void*) noexcept {
  return sdk::contained(1, [&] { return handle_key_event(event); });
}
extern "C" uint32_t on_stats_command(const abi::HostStr* input, abi::HostStr* reply,
                                     void*) noexcept {
  return sdk::contained(1, [&] { return run_stats_command(input, reply); });
}

}  // namespace

namespace qel::stats {

uint32_t on_run_event(const abi::HostEvent* event, void*) noexcept {
  return sdk::contained(1, [&] { return handle_run_event(event); });
}

// The order matters: the table is kept before any handler that needs it can run, and the thread
// starts last, so a refused registration starts no monitor.
uint32_t register_run_stats(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  if (uint32_t fault = sdk::contained(abi::kRegisterFaultCaught,
                                      [&]() -> uint32_t {
                                        stored_table().keep(table);
                                        return 0;
                                      });
      fault != 0) {
    return fault;
  }
  // Tested once here; the subscriptions below dereference their results directly, while the
  // shortcut and command results are checked for being empty first.
  if (table->subscribe == nullptr) return abi::kRegisterRefused;
  using abi::EventKind;
  // These are the kinds update_run_stats has a case for, plus SessionShutdown, which
  // handle_run_event deals with itself.
  for (EventKind kind : {EventKind::SessionStart, EventKind::SessionShutdown, EventKind::RoundStart,
                         EventKind::RoundEnd, EventKind::StepStart, EventKind::ToolExecution,
                         EventKind::MessageUpdate, EventKind::MessageEnd}) {
    if (*sdk::subscribe(table, kind, on_run_event, nullptr) != 0) return abi::kRegisterRefused;
  }
  if (*sdk::subscribe(table, EventKind::Key, on_key_event, nullptr) != 0) {
    return abi::kRegisterRefused;
  }
  auto shortcut = sdk::register_shortcut(table, "f8", "Toggle runtime monitor (F8)");
  if (!shortcut || *shortcut != 0) return abi::kRegisterRefused;
  auto command = sdk::register_command(
      table, "stats", "Footer runtime monitor: /stats on|off|toggle (F8)", on_stats_command);
  if (!command || *command != 0) return abi::kRegisterRefused;
  return sdk::contained(abi::kRegisterFaultCaught, [&]() -> uint32_t {
    {
      // This scope ends before the slot's lock is taken, so the two locks are not held together;
      // stop_monitor joins under the slot's lock while the thread may want this one.
      Statistics& shared = statistics();
      std::lock_guard<std::mutex> hold(shared.lock);
      render_locked(shared.record);
    }
    MonitorSlot& slot = monitor_slot();
    std::lock_guard<std::mutex> hold(slot.lock);
    // A repeated registration keeps the running thread; after a shutdown the slot is empty and a
    // new one starts.
    if (!slot.handle) {
      auto stop = std::make_shared<StopChannel>();
      // A fault ends the monitor alone; the join at shutdown discards it.
      auto thread = sdk::start_plugin_thread(sdk::ThreadPolicy::contained, "",
                                             [stop] { monitor_loop(stop); });
      if (!thread) return abi::kRegisterFaultCaught;
      // Stored while the slot is still locked, so a concurrent shutdown either comes first or
      // finds the handle to join.
      slot.handle = MonitorHandle{std::move(stop), std::move(*thread)};
    }
    return 0;
  });
}

}  // namespace qel::stats

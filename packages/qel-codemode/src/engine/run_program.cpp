/*
 * Turns a prepared engine and a script into one JSON outcome. prepare_run builds state and engine,
 * warm_up readies them, and run_program fills in the deadline, host, sink and cancel flag before
 * execute fetches the tool catalog, arms the engine, installs the script and enters drive. That
 * loop alternates promise jobs with polls of host calls, while the script's natives leave
 * selections, emitted blocks and receipts in the shared ExecutionState. Then run_program derives
 * the status from that state, checks content budgets, releases receipts and assembles the answer.
 * A PreparedRun serves one run, since its logs and bootstrap are moved out.
 */
#include "run_program.hpp"

#include <thread>

#include "references/receipts.hpp"
#include "script_engine.hpp"
#include "wire/catalog.hpp"
#include "wire/content/native_content.hpp"
#include "wire/execution_state.hpp"

namespace qel::codemode {

// The engine keeps a reference to state, so state is declared first and outlives it, and the
// struct must stay at one address once the engine exists.
struct PreparedRun {
  ExecutionState state;
  std::optional<Result<std::unique_ptr<ScriptEngine>>> engine;
};

namespace {

// Bounds one batch, so a script that keeps queueing jobs still lets host calls be polled after 64
// of them.
constexpr int kJobsPerStep = 64;

struct LoopEnd {
  std::optional<Value> value;  // the program's value, when it completed
  std::string error;           // the loop's text otherwise
};

// Runs promise jobs and host calls until the program settles or a limit
// ends the run.
LoopEnd drive(ExecutionState& state, ScriptEngine& engine) {
  for (;;) {
    if (auto stop = state.check_stop()) return {std::nullopt, *stop};
    for (int i = 0; i < kJobsPerStep; ++i) {
      if (auto stop = state.check_stop()) return {std::nullopt, *stop};
      auto ran = engine.run_job();
      if (!ran) return {std::nullopt, ran.error()};
      if (!*ran) break;
    }
    if (auto stop = state.check_stop()) return {std::nullopt, *stop};
    // The program's end is looked at before the host calls: calls still pending then are not
    // awaited, and run_program cancels them.
    if (engine.program() == ScriptEngine::Program::Fulfilled) {
      auto value = engine.program_value_json();
      if (!value) return {std::nullopt, value.error()};
      return {std::move(*value), ""};
    }
    if (engine.program() == ScriptEngine::Program::Rejected) {
      return {std::nullopt, engine.program_rejection_text()};
    }
    auto step = poll_host_calls(state);
    if (!step) return {std::nullopt, step.error()};
    // The null is a placeholder; run_program prefers state.terminal_result when it is set.
    if (step->terminated) return {Value(nullptr), ""};
    for (const Settlement& settlement : step->settlements) {
      if (auto settled = engine.settle(settlement); !settled)
        return {std::nullopt, settled.error()};
    }
    // Settlements only queue reactions, so the next round runs them; the pause keeps the wait for
    // the host from spinning.
    if (!state.pending.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // With no host call and no job left, nothing can settle the program any more, as with a body
    // that awaits new Promise(() => {}).
    if (!engine.job_pending() && engine.program() == ScriptEngine::Program::Pending) {
      return {std::nullopt, "pending promise has no runnable jobs or host calls"};
    }
  }
}

LoopEnd execute(PreparedRun& prepared, const std::string& code) {
  ExecutionState& state = prepared.state;
  if (code.size() > kMaxCodeBytes) return {std::nullopt, "code budget exceeded"};
  auto catalog =
      page_catalog([&](Value request) { return state.tracked_host_call(std::move(request)); },
                   [&] { return state.check_stop(); });
  if (!catalog) return {std::nullopt, catalog.error()};
  state.catalog_names = std::move(catalog->names);
  // Kept to the process's end, which comes right after the answer: freeing
  // the whole runtime first would only delay the answer.
  Result<std::unique_ptr<ScriptEngine>>& engine = *prepared.engine;
  // A failure from prepare_run first shows here, after the code size and the catalog have been
  // dealt with.
  if (!engine) return {std::nullopt, engine.error()};
  (*engine)->arm();
  // install already runs the body up to its first await, so the engine has to be armed before
  // this.
  if (auto installed = (*engine)->install(json::write(catalog->entries), code); !installed) {
    return {std::nullopt, installed.error()};
  }
  return drive(state, **engine);
}

}  // namespace

std::shared_ptr<PreparedRun> prepare_run() {
  auto prepared = std::make_shared<PreparedRun>();
  prepared->engine.emplace(ScriptEngine::create(prepared->state));
  return prepared;
}

void warm_up(PreparedRun& prepared) {
  if (!*prepared.engine) return;
  ScriptEngine& engine = ***prepared.engine;
  engine.collect_garbage();
  // After the collection: once the process has a second thread, each of
  // its copy-on-write faults costs a flush on every processor it ran on.
  engine.start_watch();
}

Value run_program(PreparedRun& prepared, const std::string& code, Clock::time_point deadline,
                  const HostRequest& host, const CancelFlag& cancel, const LogSink& log_sink) {
  const Clock::time_point started = Clock::now();
  ExecutionState& state = prepared.state;
  state.deadline = deadline;
  state.host = host;
  state.log_sink = log_sink;
  state.cancel = cancel;

  LoopEnd end = execute(prepared, code);
  state.cancel_pending_calls();

  std::string status;
  Value result = nullptr;
  Value error = nullptr;
  // The first match wins, so a body that returned a value is still reported as cancelled, timed
  // out or over memory when that also holds. The loop's own text serves only when none of the
  // state's causes applies.
  if (state.terminal_result) {
    status = "terminated";
    result = *state.terminal_result;
  } else if (state.cancelled()) {
    status = "cancelled";
    error = "codemode cancelled";
  } else if (state.past_deadline()) {
    status = "timed_out";
    error = "codemode deadline exceeded";
  } else if (*state.memory_exceeded) {
    status = "error";
    error = "codemode memory budget exceeded";
  } else if (state.fatal) {
    status = "error";
    error = *state.fatal;
  } else if (end.value) {
    status = "completed";
    result = std::move(*end.value);
  } else {
    status = "error";
    error = end.error;
  }
  auto set_error = [&](std::string text) {
    status = "error";
    error = std::move(text);
    result = nullptr;
  };
  const bool succeeded = status == "completed" || status == "terminated";
  if (status != "completed") state.inline_selection.reset();
  const bool selected = state.inline_selection || state.receipt_selection;
  if (status == "completed" && selected) {
    if (result.contains("content"))
      set_error("returned native content conflicts with tools.result");
  } else if (succeeded && !selected && !state.terminating_receipt) {
    auto promoted = promote_native_content(result);
    if (!promoted) {
      set_error(promoted.error());
    } else if (*promoted) {
      Value& blocks = **promoted;
      const uint64_t n = blocks.size();
      const uint64_t size = encoded_size(blocks);
      const uint64_t count = state.emitted_blocks.size();
      uint64_t whole = saturating_add(size, state.inline_emitted_bytes);
      // Commas between the blocks of one JSON array: 2 blocks emitted before and 3 new ones need
      // 4. The limit below leaves 2 bytes for the brackets.
      if (count + n > 0) whole = saturating_add(whole, count + n - 1);
      if (whole > kMiB - 2) {
        set_error("native selected content budget exceeded (128 blocks / 1 MiB)");
      } else if (auto refused = state.charge_native_output(n, size)) {
        set_error(refused->message);
      } else {
        for (const Value& block : blocks) state.emitted_blocks.push_back(block);
        state.parts.push_back(ContentPart{false, std::move(blocks), 0, nullptr});
        state.inline_emitted_bytes = saturating_add(state.inline_emitted_bytes, size);
        state.content_emitted = true;
      }
    }
  }
  bool has_inline_part = false;
  for (const ContentPart& part : state.parts) has_inline_part = has_inline_part || !part.reference;
  // Measures the array as it will be written, whatever the status, so a failed run cannot carry
  // oversized blocks either.
  if (state.emitted_blocks.size() > 128 || json::written_size(state.emitted_blocks) > kMiB) {
    set_error("native selected content budget exceeded (128 blocks / 1 MiB)");
    state.emitted_blocks = Value::array();
    has_inline_part = false;
  }
  // Reads the status after the checks above: a completed run turned into an error keeps no
  // receipt.
  std::optional<uint64_t> kept_token;
  if (status == "completed") kept_token = state.receipt_selection;
  if (status == "terminated") kept_token = state.terminating_receipt;
  bool kept_is_error = false;
  if (kept_token) {
    // Looked up before release_all_receipts runs, while the entry can still be found.
    if (auto found = state.receipts.find(*kept_token); found != state.receipts.end()) {
      kept_is_error = found->second.is_error;
    }
  }

  bool has_reference_part = false;
  for (const ContentPart& part : state.parts)
    has_reference_part = has_reference_part || part.reference;
  const bool hand_over = has_reference_part && !state.inline_selection &&
                         !state.receipt_selection && !state.terminating_receipt &&
                         !state.terminal_result && !state.cancelled();
  std::optional<Value> parts_json;
  if (hand_over) parts_json = prepare_reference_parts(state);

  std::optional<Value> kept = release_all_receipts(state, kept_token);
  // Health is read after the releases, since one of them may have failed; the parts are then
  // withheld.
  if (hand_over && !(parts_json && state.host_healthy->load() && !state.cancelled())) {
    set_error("native attachment owner unavailable after cleanup");
    parts_json.reset();
  }
  if (state.terminating_is_error && error.is_null()) error = "terminal tool returned isError";

  const bool selection_error =
      state.inline_selection && (*state.inline_selection)["isError"] == true;
  // Recomputed, because set_error may have changed the status since succeeded was taken.
  const bool final_success = status == "completed" || status == "terminated";
  // A terminated run whose promoted content broke the budget reports status error and a null
  // result, yet terminate stays true.
  Value outcome = {{"status", status},
                   {"result", final_success ? result : Value(nullptr)},
                   {"error", error},
                   {"logs", std::move(state.logs)},
                   {"calls", std::move(state.call_log)},
                   {"durationMs", elapsed_ms(started)},
                   {"terminate", state.terminal_result.has_value()},
                   {"isError", kept_is_error || state.terminating_is_error || selection_error ||
                                   !final_success}};
  if (kept) outcome["nativeResultReference"] = std::move(*kept);
  if (state.inline_selection) {
    outcome["nativeResult"] = {{"content", (*state.inline_selection)["content"]},
                               {"details", (*state.inline_selection)["details"]}};
  }
  // The parts carry the inline blocks too, so nativeContent is added only without them.
  if (parts_json) {
    outcome["nativeContentParts"] = std::move(*parts_json);
  } else if (has_inline_part) {
    outcome["nativeContent"] = std::move(state.emitted_blocks);
  }
  return outcome;
}

}  // namespace qel::codemode

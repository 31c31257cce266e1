// Running a harness script: one Host, its plug-ins loaded in order, then the
// steps one after another; background calls run on threads of their own and
// are joined before the run ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "qel/harness/host.hpp"
#include "qel/harness/provider.hpp"
#include "qel/harness/script.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "script/script_model.hpp"

namespace qel::harness {
namespace {

using namespace script;

// The one way out for lines, shared by the script's thread and the background calls. The lock
// keeps lines from running into each other, and the sink is called while it is held, so a sink
// must not write a line itself or it would deadlock.
class Output {
 public:
  explicit Output(const std::function<void(const Value&)>& sink) : sink_(sink) {}
  void line(const Value& value) {
    std::lock_guard lock(mutex_);
    sink_(value);
  }

 private:
  std::mutex mutex_;
  // Only a reference: the caller's function must outlive the Output.
  const std::function<void(const Value&)>& sink_;
};

// A subscription is told by its event kind and a prompt hook by its kind alone; the others have a
// name and description. The status appears only when it is not 0.
Value registration_line(const Registration& r) {
  Value out{{"kind", r.kind}};
  if (r.kind == "subscribe") {
    out["eventKind"] = r.event_kind;
  } else if (r.kind != "prompt_hook") {
    out["name"] = r.name;
    out["description"] = r.description;
    if (r.kind == "tool") out["parameters"] = r.parameters;
    // An auth handler's name may itself be JSON, so it is shown parsed as well.
    if (r.kind == "auth_handler") out["info"] = json_or_text(r.name);
  }
  if (r.status != 0) out["status"] = r.status;
  return out;
}

// The kind and name of what a step calls; empty for a step that names none.
std::pair<std::string, std::string> name_used(const Step& step) {
  if (auto* call = std::get_if<CallStep>(&step)) return {"tool", call->tool};
  if (auto* command = std::get_if<CommandStep>(&step)) return {"command", command->name};
  // The auth step names no provider, so it is left out of the check for unknown names.
  if (auto* provider = std::get_if<ProviderStep>(&step); provider && provider->action != "auth")
    return {"provider", provider->provider};
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A call running on its own thread, and what the steps naming it may ask.
struct Background {
  std::string tool;
  std::thread thread;
  // Guards the flags and the token below while the thread runs; once the thread is joined they may
  // be read without it.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;  // start has returned, or the call failed before it
  // 0 stands for no token: the call failed before its start gave one.
  uint64_t token = 0;
  bool finished = false;
  bool failed = false;
  bool keep = false;
  bool released = false;  // by a release step
  // Atomic because the call asks for it while it runs, without taking the mutex.
  std::atomic<bool> release_requested{false};
};

// Owns the host and the background calls of one run. Threads and callbacks hold pointers to it, so
// it must stay in place until every thread is joined.
class Runner {
 public:
  Runner(Script& script, Output& out) : script_(script), out_(out) {
    const bool several = script_.plugins.size() > 1;
    // The callbacks are set in the script's own options before the host is built from them.
    script_.host.on_action = [this, several](const ActionRecord& a) {
      Value action{{"code", a.action},
                   {"request", json_or_text(a.request)},
                   {"status", a.status},
                   {"reply", json_or_text(a.reply)}};
      if (several) action["plugin"] = a.plugin;
      out_.line(Value{{"action", std::move(action)}});
    };
    script_.host.keep_actions = false;  // each is written out as it is answered
    host_.emplace(script_.host);
  }

  // Covers a run left by an exception: destroying a thread that is still joinable would end the
  // process. After a normal run it finds nothing left to do.
  ~Runner() { join_all(); }

  // False when a load or a step failed; every background call has ended either way.
  bool run() {
    if (auto unloadable = unloadable_tool_program_plugin()) {
      out_.line(Value{{"error", *unloadable}});
      refused_ = true;
      return false;
    }
    bool ok = true;
    for (const PluginLoad& plugin : script_.plugins) {
      ok = load(plugin);
      if (!ok) break;
    }
    // A plug-in that answered non-zero may have registered only part of its names, so the check is
    // skipped then and the steps find out for themselves.
    if (ok && registered_) {
      if (auto unknown = unknown_name()) {
        out_.line(Value{{"error", unknown->second}, {"step", unknown->first}});
        refused_ = true;
        ok = false;
      }
    }
    for (size_t i = 0; ok && i < script_.steps.size(); ++i) {
      Status done = std::visit([this](auto& step) { return perform(step); }, script_.steps[i]);
      if (!done) {
        out_.line(Value{{"error", done.error()}, {"step", i}});
        ok = false;
      }
    }
    // After a failed step nothing waits for the calls still running: they are released.
    if (!ok)
      for (auto& entry : backgrounds_) entry.second->release_requested = true;
    // Joining comes before the provider contexts are destroyed, and also before background_failed_
    // is read, since a failed call that no step waited for is noticed only here.
    join_all();
    finish_provider_steps(host());
    return ok && !background_failed_;
  }

  Host& host() { return *host_; }
  // A step named a tool, command or provider that no loaded plug-in has.
  bool refused() const { return refused_; }

 private:
  // The first step that names a tool, command or provider no loaded plug-in
  // registered, and the text that tells it with the names there are.
  std::optional<std::pair<size_t, std::string>> unknown_name() {
    // kind -> plug-in path -> its names of that kind, in registration order
    std::map<std::string, std::map<std::string, std::vector<std::string>>> names;
    for (const Registration& r : host().registrations()) names[r.kind][r.plugin].push_back(r.name);
    for (const ProviderRegistration& p : ProviderHost(host()).providers())
      names["provider"][p.plugin].push_back(p.id);
    for (size_t i = 0; i < script_.steps.size(); ++i) {
      const auto [kind, name] = name_used(script_.steps[i]);
      if (kind.empty()) continue;
      bool found = false;
      // The name may come from any plug-in; which one registered it does not matter.
      for (const auto& [plugin, list] : names[kind])
        found = found || std::find(list.begin(), list.end(), name) != list.end();
      if (found) continue;
      std::string text = "unknown " + kind + " " + name;
      for (const PluginLoad& plugin : script_.plugins) {
        const std::vector<std::string>& list = names[kind][plugin.path];
        // "/opt/p/liba.so" is shown as "liba.so". Without a slash rfind gives npos, and adding 1
        // wraps to 0, so the whole path is kept.
        text += "; " + plugin.path.substr(plugin.path.rfind('/') + 1);
        // The text reads like "unknown tool x; liba.so has: y, z; libb.so has no tools".
        text += list.empty() ? " has no " + kind + "s" : " has: " + joined(list);
      }
      return std::pair{i, text};
    }
    return std::nullopt;
  }

  // ToolProgram's plug-ins are loaded with the host, but it tells of one
  // that did not load only when code mode asks it: told here, before any step.
  std::optional<std::string> unloadable_tool_program_plugin() const {
    const Value* settings = json::find_member(script_.host.service_settings, "toolProgram");
    const Value* plugins = settings != nullptr ? json::array_member(*settings, "plugins") : nullptr;
    for (size_t i = 0; plugins != nullptr && i < plugins->size(); ++i) {
      // Entries that are not strings are passed over here.
      if (!(*plugins)[i].is_string()) continue;
      const std::string path = (*plugins)[i].get<std::string>();
      if (auto loadable = check_plugin_file(path); !loadable)
        return "host.services.toolProgram.plugins[" + std::to_string(i) + "] " + path +
               " does not load: " + loadable.error();
    }
    return std::nullopt;
  }

  bool load(const PluginLoad& plugin) {
    // Marks where this plug-in's registrations begin, so those of earlier plug-ins are not written
    // again.
    const size_t before = host().registrations().size();
    auto loaded = host().load(plugin.path, plugin.table);
    if (!loaded) {
      out_.line(Value{{"error", loaded.error()}, {"plugin", plugin.path}});
      return false;
    }
    const RegistrationList all = host().registrations();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].plugin == plugin.path) out_.line(registration_line(all[i]));
    out_.line(Value{{"loaded", plugin.path}, {"result", *loaded}});
    // A non-zero answer does not stop the run: it is written in the line above and only turns off
    // the check for unknown names.
    if (*loaded != 0) registered_ = false;
    return true;
  }

  // Runs one call to its end; the lines it writes name it by its call id.
  Status call(CallStep step, Background* background) {
    CallContext context = step.context;
    if (context.cwd.empty()) context.cwd = script_.cwd;
    // Atomic, since calls may run on several threads. The first call without an id becomes
    // "call-1"; calls that have one do not use up a number.
    if (context.call_id.empty()) context.call_id = "call-" + std::to_string(++calls_);
    const std::string id = context.call_id;
    // Hands the token to the record and wakes a cancel or release step that is waiting for it in
    // token_of.
    context.on_start = [background](uint64_t token) {
      if (background == nullptr) return;
      std::lock_guard lock(background->mutex);
      background->token = token;
      background->started = true;
      background->changed.notify_all();
    };
    context.on_poll = [this, id](const PollOutcome& poll) {
      out_.line(Value{{"poll", {{"call", id}, {"status", poll.status}, {"text", poll.text}}}});
    };
    context.on_progress = [this, id](const std::string& text) {
      out_.line(Value{{"progress", {{"call", id}, {"text", text}}}});
    };
    // A kept call leaves its token to a release step or to join_all.
    context.release_at_end = !step.keep;
    if (background != nullptr)
      context.release_now = [background] { return background->release_requested.load(); };

    auto outcome = step.raw
                       ? host().call_tool_raw(step.tool, step.arguments, context, step.max_polls)
                       : host().call_tool(step.tool, step.json_arguments, context, step.max_polls);
    if (!outcome) return std::move(outcome).take_error();
    // A call ended by a release request writes no tool line; the release step writes its own.
    if (outcome->released) return ok_status();
    Value line{{"tool", step.tool}, {"call", id}, {"status", outcome->status}};
    // Any other final status is written as an error of the tool, yet the step itself succeeds and
    // the script goes on.
    if (outcome->status == abi::kPollDone)
      line["result"] = json_or_text(outcome->text);
    else
      line["error"] = outcome->text;
    out_.line(line);
    return ok_status();
  }

  Status perform(CallStep& step) {
    if (step.background.empty()) return call(step, nullptr);
    auto& background = backgrounds_[step.background];
    // Held by pointer, so its address stays the same while later calls are added to the map.
    background = std::make_unique<Background>();
    Background* b = background.get();
    b->tool = step.tool;
    b->keep = step.keep;
    // The step is copied into the thread; the record is not, and lives until the Runner goes.
    b->thread = std::thread([this, b, step] {
      Status done = call(step, b);
      if (!done) out_.line(Value{{"error", done.error()}, {"call", step.background}});
      std::lock_guard lock(b->mutex);
      // Set even when the call failed before it had a token, or a step waiting in token_of would
      // never wake.
      b->started = true;
      b->finished = true;
      b->failed = !done;
      b->changed.notify_all();
    });
    return ok_status();
  }

  Status perform(WaitStep& step) {
    Background& b = *backgrounds_.at(step.name);
    // After the join the thread's writes are visible, so `failed` is read without the lock.
    // Waiting twice for one call is harmless.
    if (b.thread.joinable()) b.thread.join();
    if (b.failed) {
      background_failed_ = true;
      return fail("background call " + step.name + " failed");
    }
    out_.line(Value{{"waited", step.name}});
    return ok_status();
  }

  // The token of a background call once its start has returned.
  Result<uint64_t> token_of(const std::string& name) {
    Background& b = *backgrounds_.at(name);
    std::unique_lock lock(b.mutex);
    // Tests the flag under the lock, so a start that came before this step is not missed.
    b.changed.wait(lock, [&] { return b.started; });
    if (b.token == 0) return fail("background call " + name + " has no token");
    return b.token;
  }

  // Does not wait for the end: the call's own thread goes on and writes how it finished.
  Status perform(CancelStep& step) {
    auto token = token_of(step.name);
    if (!token) return std::move(token).take_error();
    if (auto cancelled = host().cancel(backgrounds_.at(step.name)->tool, *token); !cancelled)
      return cancelled;
    out_.line(Value{{"cancelled", step.name}});
    return ok_status();
  }

  // Waits for the start, asks the call to stop, waits for its end and then gives back a kept
  // token.
  Status perform(ReleaseStep& step) {
    auto token = token_of(step.name);
    if (!token) return std::move(token).take_error();
    Background& b = *backgrounds_.at(step.name);
    {
      std::unique_lock lock(b.mutex);
      if (b.released) return fail("background call " + step.name + " was released already");
      // A call without keep has given its token back at its end, so there is nothing left to
      // release.
      if (b.finished && !b.keep)
        return fail("background call " + step.name + " was released when it finished");
      b.release_requested = true;
      // The wait lets go of the mutex, which the call's thread needs to set `finished`.
      b.changed.wait(lock, [&] { return b.finished; });
      // Tells join_all that this token is dealt with, so it is not released a second time.
      b.released = true;
    }
    if (b.thread.joinable()) b.thread.join();
    // A kept call that finished before it saw the request still holds its token.
    if (b.keep) {
      if (auto released = host().release(b.tool, *token); !released) return released;
    }
    out_.line(Value{{"released", step.name}});
    return ok_status();
  }

  Status perform(CommandStep& step) {
    auto outcome =
        host().run_command_raw(step.name, step.input, step.reply_slot, host().runtime_ctx());
    if (!outcome) return std::move(outcome).take_error();
    // A null reply means that none was written, while a reply that is not JSON appears as a
    // string.
    out_.line(Value{{"command", step.name},
                    {"result", outcome->result},
                    {"reply", outcome->reply_written ? json_or_text(outcome->reply) : Value()}});
    return ok_status();
  }

  // The results are written as they are; none of them fails the step.
  Status perform(EventStep& step) {
    const std::vector<uint32_t> results = host().send_event(step.kind, step.a, step.b, step.c);
    out_.line(Value{{"event", step.kind}, {"results", results}});
    return ok_status();
  }

  Status perform(HookStep& step) {
    auto reply = host().prompt_hook(step.request);
    if (!reply) return std::move(reply).take_error();
    out_.line(Value{{"hook", json_or_text(*reply)}});
    return ok_status();
  }

  Status perform(SleepStep& step) {
    // Holds up the steps only; background calls go on meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
    out_.line(Value{{"slept", step.milliseconds}});
    return ok_status();
  }

  Status perform(SessionStep& step) {
    host().switch_session(step.session);
    out_.line(Value{{"session", step.session}});
    return ok_status();
  }

  Status perform(ProviderStep& step) {
    return perform_provider_step(host(), step, [this](const Value& v) { out_.line(v); });
  }

  // Every background call ends before the host does; a kept token is released.
  void join_all() {
    // May run twice, from run and from the destructor: joined threads are skipped, and `released`
    // keeps a kept token from going back again.
    for (auto& [name, b] : backgrounds_) {
      if (b->thread.joinable()) b->thread.join();
      if (b->failed) background_failed_ = true;
      if (b->keep && !b->released && b->token != 0) {
        b->released = true;
        (void)host().release(b->tool, b->token);
        out_.line(Value{{"released", name}});
      }
    }
  }

  Script& script_;
  Output& out_;
  // Optional so that it can be built in the constructor's body, after the callbacks are in place.
  std::optional<Host> host_;
  std::map<std::string, std::unique_ptr<Background>> backgrounds_;
  std::atomic<uint64_t> calls_{0};
  // Written on the thread that runs the steps, after a join, so it needs no lock.
  bool background_failed_ = false;
  bool registered_ = true;  // every qel_plugin_register answered 0: the names are all there
  bool refused_ = false;
};

}  // namespace

// Turns text into JSON for a line: {"a":1} becomes an object and 5 a number, while hi, which does
// not parse, becomes a string.
Value json_or_text(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : Value(std::string(text));
}

// A script that cannot be read is both failed and refused, and no host is made for it. Breaches
// are counted apart from failure, so a run can succeed and still report some.
ScriptResult run_script(const Value& document, const std::function<void(const Value&)>& sink) {
  Output out(sink);
  ScriptResult result;
  auto script = script::read_script(document);
  if (!script) {
    out.line(Value{{"error", "script: " + script.error()}});
    result.failed = true;
    result.refused = true;
    return result;
  }
  // The list is not tied to one run, so its length is noted first and only entries added after it
  // are reported.
  const size_t late_before = late_calls().size();
  {
    // Lives in a block of its own, so the host is gone before late_calls is read again and calls
    // made during its teardown are counted too.
    Runner runner(*script, out);
    result.failed = !runner.run();
    result.refused = runner.refused();
    for (const std::string& breach : runner.host().breaches()) {
      out.line(Value{{"breach", breach}});
      ++result.breaches;
    }
  }
  const std::vector<std::string> late = late_calls();
  for (size_t i = late_before; i < late.size(); ++i) {
    out.line(Value{{"lateCall", late[i]}});
    ++result.breaches;
  }
  return result;
}

}  // namespace qel::harness

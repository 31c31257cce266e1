/*
 * Reads the provider steps of a script and carries them out against the host. Reading turns a
 * step's JSON into a ProviderStep and refuses bad keys or combinations before anything runs;
 * performing then takes that checked struct and trusts its action. A stream step either sends its
 * whole request text or has one built from the provider's catalog, the prompt and the options,
 * then writes its events as they come and its result last. Auth steps are handed on to their own
 * reader and performer at both stages.
 */
#include "script/provider_steps.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>

#include "qel/harness/provider.hpp"
#include "qel/harness/script.hpp"
#include "qel/json/member.hpp"
#include "script/auth_step.hpp"

namespace qel::harness::script {
namespace {

// Stops at the first key outside `known` and names it; the values are left to the checks that
// follow.
Status known_keys(const Value& item, const std::set<std::string>& known, const std::string& place) {
  for (auto it = item.begin(); it != item.end(); ++it)
    if (known.count(it.key()) == 0) return fail(place + ": unknown key \"" + it.key() + "\"");
  return ok_status();
}

// An absent key leaves `out` as it was, so the default in ProviderStep stands.
Status text(const Value& item, const char* key, std::string& out, const std::string& place) {
  if (!item.contains(key)) return ok_status();
  if (!item[key].is_string()) return fail(place + "." + key + " must be a string");
  out = item[key].get<std::string>();
  return ok_status();
}

// An absent key leaves `out` unset, which is not the same as 0: the steps test whether a value is
// there before they use it.
Status count(const Value& item, const char* key, std::optional<uint64_t>& out,
             const std::string& place) {
  if (!item.contains(key)) return ok_status();
  const Value& v = item[key];
  // A non-negative number may be held as a signed integer, for instance when the document was
  // built in code from an int, so both forms pass; -1 and 1.5 are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    return fail(place + "." + key + " must be an unsigned integer");
  out = v.get<uint64_t>();
  return ok_status();
}

struct CatalogChoice {
  Value model;
  std::string api_key_env;  // the variable that holds the provider's key, as its catalog names it
};

// The catalog model `id` of the provider, or its first one renamed; a bare
// model when the provider declared no catalog.
CatalogChoice catalog_model(const ProviderHost& providers, const ProviderStep& step) {
  CatalogChoice choice;
  Value& chosen = choice.model;
  for (const std::string& text : providers.catalogs()) {
    auto catalog = json::parse(text);
    const Value* descriptors = catalog ? json::array_member(*catalog, "providers") : nullptr;
    if (descriptors == nullptr) continue;
    for (const Value& descriptor : *descriptors) {
      // A descriptor without an id reads as "" and so never matches, because a step's provider
      // name is not empty.
      if (json::string_member_or(descriptor, "id", "") != step.provider) continue;
      // Taken before the models are looked at, so a descriptor without a model list still names
      // its key variable.
      if (const std::string* env = json::string_member(descriptor, "apiKeyEnv"))
        choice.api_key_env = *env;
      const Value* models = json::array_member(descriptor, "models");
      if (models == nullptr) continue;
      for (const Value& model : *models) {
        if (json::string_member_or(model, "id", "") == step.model) {
          // An exact match ends the search and keeps the catalog's own id and name; the renaming
          // at the end is skipped.
          chosen = model;
          return choice;
        }
        // The first model seen is kept as the fallback while the search goes on. With models m1
        // and m2 and a step asking for m9, m1 is kept, m2 does not replace it, and m1 goes out
        // under the name m9.
        if (chosen.is_null()) chosen = model;
      }
    }
  }
  // Also reached when the provider has a catalog but lists no models in it.
  if (chosen.is_null()) {
    chosen = {{"api", "openai-completions"},
              {"provider", step.provider},
              {"baseUrl", ""},
              {"reasoning", false},
              {"input", Value::array({"text"})},
              {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
              {"contextWindow", 0},
              {"maxTokens", 0}};
  }
  chosen["id"] = step.model;
  chosen["name"] = step.model;
  return choice;
}

// As the host does, the key comes from the variable the catalog names unless
// the options bring one.
std::string request_text(const ProviderHost& providers, const ProviderStep& step) {
  // A whole request bypasses the catalog, the environment and the other fields.
  if (step.request) return *step.request;
  CatalogChoice choice = catalog_model(providers, step);
  if (!step.base_url.empty()) choice.model["baseUrl"] = step.base_url;
  // A copy, since the step is const and the key must not end up in it.
  Value options = step.options;
  // An apiKey in the options wins even when it is empty: the test is for the key, not its value.
  if (!options.contains("apiKey") && !choice.api_key_env.empty()) {
    const char* key = std::getenv(choice.api_key_env.c_str());
    // An unset or empty variable adds nothing, so the request then carries no apiKey at all.
    if (key != nullptr && *key != '\0') options["apiKey"] = key;
  }
  const Value message = {{"role", "user"}, {"content", step.prompt}, {"timestamp", 0}};
  return json::write(Value{{"model", std::move(choice.model)},
                           {"context", {{"messages", Value::array({message})}}},
                           {"options", std::move(options)}});
}

}  // namespace

// The caller must have found `kind` in the item already, as read_step does: the const lookup below
// needs the key to exist.
Result<ProviderStep> read_provider_step(const Value& item, const std::string& kind,
                                        const std::string& place) {
  if (kind == "auth") return read_auth_step(item, place);
  ProviderStep step;
  step.action = kind;
  if (!item[kind].is_string() || item[kind].get<std::string>().empty())
    return fail(place + "." + kind + " must name a provider");
  step.provider = item[kind].get<std::string>();
  // Shutdown and destroy take no settings, so their own key is the one key allowed.
  if (kind != "stream") {
    if (auto known = known_keys(item, {kind}, place); !known) return std::move(known).take_error();
    return step;
  }
  if (auto known = known_keys(item,
                              {"stream", "request", "rawRequest", "model", "prompt", "baseUrl",
                               "options", "cancelAfterMs", "abortAtEvent"},
                              place);
      !known)
    return std::move(known).take_error();
  const bool whole = item.contains("request") || item.contains("rawRequest");
  if (item.contains("request") && item.contains("rawRequest"))
    return fail(place + ": give request or rawRequest, not both");
  if (whole && (item.contains("model") || item.contains("prompt")))
    return fail(place + ": a whole request leaves out model and prompt");
  // A prompt may be left out; it is then sent as an empty text.
  if (!whole && !item.contains("model")) return fail(place + " needs a request or a model");
  if (const Value* request = json::find_member(item, "request"))
    step.request = json::write(*request);
  if (item.contains("rawRequest")) {
    std::string raw;
    if (auto read = text(item, "rawRequest", raw, place); !read)
      return std::move(read).take_error();
    // Even an empty rawRequest sets the optional, so the empty text is sent instead of a request
    // built from the fields.
    step.request = std::move(raw);
  }
  for (auto [key, out] : {std::pair{"model", &step.model}, std::pair{"prompt", &step.prompt},
                          std::pair{"baseUrl", &step.base_url}}) {
    if (auto read = text(item, key, *out, place); !read) return std::move(read).take_error();
  }
  if (const Value* options = json::find_member(item, "options")) step.options = *options;
  if (auto read = count(item, "cancelAfterMs", step.cancel_after_ms, place); !read)
    return std::move(read).take_error();
  if (auto read = count(item, "abortAtEvent", step.abort_at_event, place); !read)
    return std::move(read).take_error();
  return step;
}

Status perform_provider_step(Host& host, const ProviderStep& step,
                             const std::function<void(const Value&)>& line) {
  if (step.action == "auth") return perform_auth_step(host, step, line);
  ProviderHost providers(host);
  if (step.action == "shutdown" || step.action == "destroy") {
    Status done = step.action == "shutdown" ? providers.shutdown(step.provider)
                                            : providers.destroy(step.provider);
    if (!done) return done;
    line(Value{{step.action, step.provider}});
    return ok_status();
  }
  StreamRequest call;
  call.request = request_text(providers, step);
  call.keep_events = false;  // each is written as its line when it comes
  // The callback holds this by reference, so the counter must live until stream returns.
  uint64_t seen = 0;
  call.on_event = [&](std::string_view event) {
    line(Value{{"providerEvent", json_or_text(event)}});
    ++seen;
    // The event is written and counted before the test, so the aborting event still gets its line.
    // With abortAtEvent 2 the first event answers 0 and the second 1; a value of 0 never matches.
    return step.abort_at_event && seen == *step.abort_at_event ? 1 : 0;
  };
  if (step.cancel_after_ms) {
    // Fixed before the stream starts, so the time covers the whole call. With 0 the probe answers
    // cancel from its first question.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(*step.cancel_after_ms);
    call.cancel_probe = [deadline] { return std::chrono::steady_clock::now() >= deadline ? 1 : 0; };
  }
  auto outcome = providers.stream(step.provider, call);
  // Only a call that could not be made fails the step; a non-zero result is written in the line
  // below and the script goes on.
  if (!outcome) return std::move(outcome).take_error();
  Value result{{"stream", step.provider}, {"result", outcome->result}};
  if (outcome->out_written) result["message"] = json_or_text(outcome->final_message);
  line(result);
  return ok_status();
}

// Runner::run calls this after its background calls are joined, whether or not a step failed.
void finish_provider_steps(Host& host) {
  ProviderHost(host).destroy_all();
}

}  // namespace qel::harness::script

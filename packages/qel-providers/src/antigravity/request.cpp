// The generate request: model resolution, conversion, generation settings,
// then the session metadata.
#include "antigravity/request.hpp"

#include <optional>

#include "antigravity/convert.hpp"
#include "antigravity/json.hpp"
#include "antigravity/metadata.hpp"
#include "antigravity/resolve.hpp"

namespace qel::providers::antigravity {
// Checks the model, converts the context, adds the generation settings and the session metadata,
// and then serialises the whole as the body of one stream. Each step returns on its first error,
// and the session store is reached only after every check on the model and context has passed. The
// resolved model id steers the later steps and ends up in the PreparedRequest, which
// build_request_envelope then joins with a project id.
Result<PreparedRequest> build_generate_request(const json::Value& model, const json::Value& context,
                                               const json::Value& options, SessionStore& store,
                                               int64_t now) {
  const json::Value& id = js_member(model, "id");
  if (!id.is_string()) return fail("Invalid Antigravity model ID");
  const std::string& host_id = id.get_ref<const std::string&>();
  const json::Value& flag = js_member(model, "reasoning");
  bool reasoning = flag.is_boolean() && flag.get<bool>();
  const json::Value& level = js_member(options, "reasoning");
  std::optional<std::string_view> requested;
  if (level.is_string()) requested = level.get_ref<const std::string&>();

  ResolvedModel resolved = resolve_model_with_level(host_id, reasoning, requested);
  // Both the host's id and the id it resolves to are tested, so a retired model is refused
  // whichever of the two names it.
  if (is_retired_model(host_id) || is_retired_model(resolved.modelId)) {
    return fail(std::string(kRetiredModel));
  }

  ConversionTarget target;
  const json::Value& provider = js_member(model, "provider");
  if (provider.is_string()) target.provider = provider.get<std::string>();
  target.model = host_id;
  Result<json::Value> converted = convert_context(context, target);
  if (!converted) return std::move(converted).take_error();
  json::Value request = std::move(*converted);

  json::Value generation = json::Value::object();
  // A level wins over a budget; with neither, no thinkingConfig is written and the object may stay
  // empty.
  if (resolved.thinkingLevel) {
    json::Value thinking = json::Value::object();
    thinking["includeThoughts"] = true;
    thinking["thinkingLevel"] = *resolved.thinkingLevel;
    generation["thinkingConfig"] = std::move(thinking);
  } else if (resolved.thinkingBudget) {
    json::Value thinking = json::Value::object();
    thinking["includeThoughts"] = true;
    thinking["thinkingBudget"] = *resolved.thinkingBudget;
    generation["thinkingConfig"] = std::move(thinking);
  }
  const json::Value& option_limit = js_member(options, "maxTokens");
  // Only a null or absent option falls back to the model's limit. An option of 0 is kept as 0, and
  // an option that is text blocks the fallback and leaves maxOutputTokens unset.
  const json::Value& limit = option_limit.is_null() ? js_member(model, "maxTokens") : option_limit;
  if (limit.is_number()) generation["maxOutputTokens"] = limit;
  // Runs before the empty test, so that native settings alone are enough to produce a
  // generationConfig.
  apply_native_generation_config(resolved.modelId, generation);
  if (!generation.empty()) request["generationConfig"] = std::move(generation);

  std::string key = session_key(context, options);
  Result<SessionStore::Entry> entry = store.session_entry(key, now);
  if (!entry) return std::move(entry).take_error();
  std::string request_id =
      apply_request_metadata(request, resolved.modelId, *entry->state, entry->counter);
  return PreparedRequest{std::move(resolved.modelId), std::move(request_id), std::move(request)};
}

std::string build_request_envelope(const PreparedRequest& prepared, std::string_view project) {
  json::Value envelope = json::Value::object();
  envelope["project"] = std::string(project);
  envelope["requestId"] = prepared.requestId;
  // The request is copied, not moved, so one PreparedRequest can be wrapped again for another
  // project under the same request id.
  envelope["request"] = prepared.request;
  envelope["model"] = prepared.model;
  envelope["userAgent"] = "antigravity";
  envelope["requestType"] = "agent";
  return js_stringify_ordered(envelope);
}

}  // namespace qel::providers::antigravity

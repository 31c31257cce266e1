// The written form of the usage, cost and deferred-handle records.
#include "qel/ai/usage.hpp"
#include "write.hpp"

namespace qel::ai {
namespace {

// put_optional needs a callable to turn a present field into JSON; the plain counts go straight to
// put, which converts them itself.
json::Value write_i64(int64_t value) {
  return json::Value(value);
}

}  // namespace

// An amount that is not finite is written as null, but its key stays. The total is written as
// held, not summed again.
json::Value usage_cost_to_json(const UsageCost& cost) {
  json::Value out = object();
  put(out, "input", write_f64(cost.input));
  put(out, "output", write_f64(cost.output));
  put(out, "cacheRead", write_f64(cost.cacheRead));
  put(out, "cacheWrite", write_f64(cost.cacheWrite));
  put(out, "total", write_f64(cost.total));
  return out;
}

// The order of the puts is the order of the keys. With both optional counts absent the object has
// six keys.
json::Value usage_to_json(const Usage& usage) {
  json::Value out = object();
  put(out, "input", usage.input);
  put(out, "output", usage.output);
  put(out, "cacheRead", usage.cacheRead);
  put(out, "cacheWrite", usage.cacheWrite);
  put_optional(out, "cacheWrite1h", usage.cacheWrite1h, write_i64);
  put_optional(out, "reasoning", usage.reasoning, write_i64);
  put(out, "totalTokens", usage.totalTokens);
  put(out, "cost", usage_cost_to_json(usage.cost));
  return out;
}

json::Value deferred_handle_to_json(const DeferredHandle& handle) {
  json::Value out = object();
  put(out, "provider", handle.provider);
  put(out, "modelId", handle.modelId);
  put(out, "api", handle.api);
  put(out, "id", handle.id);
  put_optional(out, "expiresAt", handle.expiresAt, write_i64);
  put_optional(out, "pollAfterMs", handle.pollAfterMs, write_i64);
  // The data is JSON already, so it is copied in without a writer.
  if (handle.data) put(out, "data", *handle.data);
  return out;
}

}  // namespace qel::ai

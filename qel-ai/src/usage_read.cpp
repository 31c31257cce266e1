// Field tables of the usage, cost, deferred-handle and thinking-budget
// records; the shared rules live in the reading framework.
#include "qel/ai/usage.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

using UsageField = Field<Usage>;
// Each row ties a JSON key to a member and the reader that fills it. The two optional counts are
// the ones usage_to_json leaves out when absent. The cost row nests: its object is read by
// read_usage_cost through the cost table below.
constexpr UsageField kUsageFields[] = {
    {"input", FieldKind::Required, &into<&Usage::input, read_i64>},
    {"output", FieldKind::Required, &into<&Usage::output, read_i64>},
    {"cacheRead", FieldKind::Required, &into<&Usage::cacheRead, read_i64>},
    {"cacheWrite", FieldKind::Required, &into<&Usage::cacheWrite, read_i64>},
    {"cacheWrite1h", FieldKind::Optional, &into<&Usage::cacheWrite1h, read_i64>},
    {"reasoning", FieldKind::Optional, &into<&Usage::reasoning, read_i64>},
    {"totalTokens", FieldKind::Required, &into<&Usage::totalTokens, read_i64>},
    {"cost", FieldKind::Required, &into<&Usage::cost, read_usage_cost>},
};
constexpr Record<Usage> kUsage{"Usage", kUsageFields};

using CostField = Field<UsageCost>;
// The five amounts are all required, matching usage_cost_to_json, which writes all five each time.
constexpr CostField kUsageCostFields[] = {
    {"input", FieldKind::Required, &into<&UsageCost::input, read_f64>},
    {"output", FieldKind::Required, &into<&UsageCost::output, read_f64>},
    {"cacheRead", FieldKind::Required, &into<&UsageCost::cacheRead, read_f64>},
    {"cacheWrite", FieldKind::Required, &into<&UsageCost::cacheWrite, read_f64>},
    {"total", FieldKind::Required, &into<&UsageCost::total, read_f64>},
};
constexpr Record<UsageCost> kUsageCost{"UsageCost", kUsageCostFields};

using HandleField = Field<DeferredHandle>;
// The optional keys are those deferred_handle_to_json may leave out. The data member goes through
// free_form_into instead of a typed reader, and the writer puts it back as it stands.
constexpr HandleField kHandleFields[] = {
    {"provider", FieldKind::Required, &into<&DeferredHandle::provider, read_string>},
    {"modelId", FieldKind::Required, &into<&DeferredHandle::modelId, read_string>},
    {"api", FieldKind::Required, &into<&DeferredHandle::api, read_string>},
    {"id", FieldKind::Required, &into<&DeferredHandle::id, read_string>},
    {"expiresAt", FieldKind::Optional, &into<&DeferredHandle::expiresAt, read_i64>},
    {"pollAfterMs", FieldKind::Optional, &into<&DeferredHandle::pollAfterMs, read_i64>},
    {"data", FieldKind::Optional, &free_form_into<&DeferredHandle::data>},
};
constexpr Record<DeferredHandle> kDeferredHandle{"DeferredHandle", kHandleFields};

using BudgetField = Field<ThinkingBudgets>;
// A budget object may name some levels and not others. The values use the unsigned reader, unlike
// the token counts above, which are read as signed.
constexpr BudgetField kBudgetFields[] = {
    {"minimal", FieldKind::Optional, &into<&ThinkingBudgets::minimal, read_u64>},
    {"low", FieldKind::Optional, &into<&ThinkingBudgets::low, read_u64>},
    {"medium", FieldKind::Optional, &into<&ThinkingBudgets::medium, read_u64>},
    {"high", FieldKind::Optional, &into<&ThinkingBudgets::high, read_u64>},
};
constexpr Record<ThinkingBudgets> kThinkingBudgets{"ThinkingBudgets", kBudgetFields};

}  // namespace

// The node is handed over by rvalue and moved on to read_record, so the caller must not rely on
// its contents afterwards.
Result<Usage> read_usage(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kUsage, context);
}

// Besides direct calls, this serves as the reader of the "cost" row in kUsageFields, so a change
// here also changes how a whole usage record reads.
Result<UsageCost> read_usage_cost(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kUsageCost, context);
}

Result<DeferredHandle> read_deferred_handle(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kDeferredHandle, context);
}

Result<ThinkingBudgets> read_thinking_budgets(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kThinkingBudgets, context);
}

}  // namespace qel::ai

// The deliverable's one export: registers the code_lens tool. The host
// table is not kept; the tool never calls the host.
#include "code_lens.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "qel/sdk/tool_result.hpp"

namespace {

// Both callbacks are captureless lambdas, which lets this constant be constexpr and serve as the
// template argument of simple_tool_poll below.
constexpr qel::sdk::SimpleTool kCodeLens{
    "code_lens_poll",
    [] {
      return qel::sdk::PollTexts{"null package handle", "invalid or destroyed tool handle",
                                 "package tool cancelled", "package tool polled after completion"};
    },
    [](const qel::json::Value& arguments) {
      // A check that ran and exited nonzero still counts as success, with its code in the header
      // line; failure covers an unknown check name, a program that could not be started and a
      // time-out.
      auto text = qel::lens::run_code_lens(arguments);
      if (!text) return qel::sdk::ToolOutcome::failure(text.error());
      return qel::sdk::ToolOutcome::success(qel::sdk::tool_result_json(*text));
    }};

uint32_t register_code_lens(const qel::abi::ToolHostTable* table) {
  // The table is checked before anything is registered through it; a nonzero code goes back to the
  // caller unchanged.
  if (uint32_t refused = qel::sdk::check_tool_table(table); refused != 0) return refused;
  return qel::sdk::register_tool(table, qel::lens::code_lens_name(),
                                 qel::lens::code_lens_description(),
                                 qel::lens::code_lens_parameters(), qel::sdk::start_tool_call,
                                 qel::sdk::simple_tool_poll<kCodeLens>, qel::sdk::cancel_tool_call,
                                 qel::sdk::release_tool_call);
}

}  // namespace

QEL_PLUGIN_ENTRY(register_code_lens)

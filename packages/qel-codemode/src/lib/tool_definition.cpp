/*
 * Builds what the model is told about the tool: a fixed description and a JSON Schema for the
 * arguments. The schema only advertises the limits; parse_codemode_request enforces them. The
 * timeout bounds share its constants, but the other numbers and the prose are written out here, so
 * a changed limit has to be changed in both places.
 */
#include "tool_definition.hpp"

#include "../wire/limits.hpp"
#include "qel/json/json.hpp"

namespace qel::codemode {

std::string_view codemode_description() {
  // The view points at a string literal and stays valid for the whole process. In a raw string a
  // line break would become part of the text, so each text stays on one line; quotes and
  // parentheses need no escaping.
  return R"TXT(Execute a bounded JavaScript async body (with return) using the current invocation's tools, without another model turn or MCP. tools.name(args) / tools.call(name,args) return finalized tool results; Promise.all runs at most 8 active calls concurrently (128 total); batch larger sets yourself. print / console capture bounded logs. action=list pages the effective catalog. Fresh JS; RegExp literals/constructor and regex-backed string operations are unsupported (the pinned native regex engine cannot be interrupted). No direct filesystem/network/process. Business JSON property names are preserved losslessly (requires losslessValues:1); actual invocation credentials are never guest APIs. Calls retain host approvals and may have irreversible side effects; errors/cancellation never roll back or retry. tools.result(nativeResultOrErrorResult) selects exact native content/details/isError once, without tools.emit; tools.emit(resultOrContentArray, indices?) explicitly selects native output; returning a result with content also selects it (text/image only, 128 blocks / 1 MiB). Ordinary JSON stays summary data. Failures retain structured details through the native result envelope. Requires ToolProgram action 30 / protocol v1 with resultEnvelope:1, hostAccounting:1, parentProgress:1, losslessValues:1, resultReferences:1, contentAttachments:1. Results up to 1 MiB remain mutable guest objects; larger results (advertised JSON at most 32 MiB) are immutable lazy native receipts (inspection uses the same 32 MiB guest heap, not unlimited memory). Native retention is limited to 16 receipts and a shared 64 MiB invocation-tree storage quota; tools.result(receipt) forwards without materialization; tools.emit(receipt, indices?) selects native content without reads and mixes with inline output in order (128 parts/blocks, 32 MiB serialized content array; generated inline total stays 1 MiB); tools.release(receipt) frees retained storage and invalidates reading/forwarding. Use tools.call for a native tool named release.)TXT";
}

std::string codemode_parameters() {
  using json::Value;
  Value properties = Value::object();
  // In JSON Schema a default is only a note to the reader. The parser applies it by treating an
  // absent action as execute.
  properties["action"] = {
      {"type", "string"},
      {"enum", Value::array({"list", "execute"})},
      {"default", "execute"},
      {"description",
       R"TXT(execute (default) runs code; list pages the effective invocation catalog without running code. Follow nextOffset until null.)TXT"}};
  // The upper limit is in the prose because it counts bytes, while the schema's maxLength would
  // count characters: 30000 characters of three bytes each make 90000 bytes, over the limit of
  // 65536.
  properties["code"] = {
      {"type", "string"},
      {"minLength", 1},
      {"description",
       R"TXT(JavaScript async function body, not TypeScript; required for execute. 1..65536 UTF-8 bytes. Return a JSON-compatible value (up to 1 MiB).)TXT"}};
  properties["timeoutMs"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", kMaxTimeoutMs},
      {"default", kDefaultTimeoutMs},
      {"description",
       R"TXT(Execute-only total deadline in milliseconds, including catalog discovery; default 30000, range 1..120000. Invalid values are rejected. Timeout does not undo tool effects.)TXT"}};
  // These bounds and this default repeat the literals that the parser passes to ranged for offset,
  // as those of limit below do. If they differ, the model is offered values that the call then
  // refuses.
  properties["offset"] = {
      {"type", "integer"},
      {"minimum", 0},
      {"maximum", 1024},
      {"default", 0},
      {"description",
       R"TXT(List-only entry offset, default 0, range 0..1024. Use the previous nextOffset; catalogs above the extension limit fail explicitly.)TXT"}};
  properties["limit"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"maximum", 128},
      {"default", 32},
      {"description",
       R"TXT(List-only maximum entries per page, default 32, range 1..128; not a total catalog limit. nextOffset indicates more entries.)TXT"}};
  Value schema = Value::object();
  schema["type"] = "object";
  schema["x-qel-execution-mode"] = "sequential";
  schema["x-qel-result-envelope"] = 1;
  schema["properties"] = std::move(properties);
  // Matches the parser, which does not reject keys it does not know.
  schema["additionalProperties"] = true;
  Value condition = Value::object();
  // A properties test also passes when the key is absent, so leaving out action still demands
  // code, in line with the default. Thus an empty object is invalid, while one with action list
  // needs no code.
  condition["if"] = {{"properties", {{"action", {{"const", "execute"}}}}}};
  condition["then"] = {{"required", Value::array({"code"})}};
  schema["allOf"] = Value::array({std::move(condition)});
  return json::write(schema);
}

}  // namespace qel::codemode

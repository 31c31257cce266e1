/*
 * Checks native content blocks and records what a script hands out through emit or select. Both
 * natives take the same path: ask check_stop, refuse a mix of emitting and selecting, bound and
 * parse the text, then run validate_native_content. A failure after the stop check goes through
 * record_fatal, so the next check_stop answers it too. Emitted blocks gather over several calls in
 * the shared ExecutionState, while a selection is stored once and whole. promote_native_content
 * applies the same block rules to a returned value without touching that state.
 */
#include "native_content.hpp"

#include <string_view>

#include "qel/json/member.hpp"

namespace qel::codemode {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers the refusal text, or none for a block that passes. Keys are checked against the block's
// own type before their values, so an image block that carries "text" is refused as unknown
// metadata.
std::optional<std::string> check_block(const Value& block) {
  const Value* type = json::find_member(block, "type");
  if (!type || !type->is_string() || (*type != "text" && *type != "image")) {
    return "unsupported native content block (only text/image supported)";
  }
  const bool text = *type == "text";
  for (auto it = block.begin(); it != block.end(); ++it) {
    const std::string& key = it.key();
    const bool known = key == "type" || (text ? key == "text" || key == "textSignature"
                                              : key == "data" || key == "mimeType");
    if (!known) return "unsupported native content block metadata";
  }
  if (text) {
    const Value* body = json::find_member(block, "text");
    if (!body || !body->is_string()) return "native text requires string text";
    const Value* signature = json::find_member(block, "textSignature");
    // A null signature passes like an absent one.
    if (signature && !signature->is_null() && !signature->is_string()) {
      return "native textSignature must be null or a string";
    }
    return std::nullopt;
  }
  const Value* mime = json::find_member(block, "mimeType");
  if (!mime || !mime->is_string()) return "native image requires mimeType";
  if (*mime != "image/png" && *mime != "image/jpeg" && *mime != "image/gif" &&
      *mime != "image/webp") {
    return "unsupported native image MIME type";
  }
  const Value* data = json::find_member(block, "data");
  if (!data || !data->is_string()) return "native image requires base64 data";
  if (!canonical_base64(data->get<std::string>())) {
    return "native image data must be nonempty canonical base64";
  }
  return std::nullopt;
}

}  // namespace

bool canonical_base64(const std::string& text) {
  const size_t n = text.size();
  if (n == 0 || n % 4 != 0) return false;
  // Counts every trailing '=', so "====" has four and is refused below. An '=' further inside is
  // no alphabet character and fails in the loop.
  size_t padding = 0;
  while (padding < n && text[n - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  for (size_t i = 0; i < n - padding; ++i) {
    if (kAlphabet.find(text[i]) == std::string_view::npos) return false;
  }
  if (padding == 0) return true;
  // The last digit before the padding carries bits no byte uses, four with "==" and two with "=",
  // and they must be zero so that each byte sequence has one spelling. "QQ==" passes (Q is 16, low
  // four bits 0); "QR==" fails (R is 17).
  const size_t last = kAlphabet.find(text[n - padding - 1]);
  return padding == 2 ? (last & 0x0F) == 0 : (last & 0x03) == 0;
}

// Counts the blocks alone. The array's commas and brackets are left to the caller, which knows how
// many blocks share one array.
uint64_t encoded_size(const Value& blocks) {
  uint64_t total = 0;
  for (const Value& block : blocks) total = saturating_add(total, json::written_size(block));
  return total;
}

// An empty array passes. The first bad block refuses the whole content.
Result<Value> validate_native_content(Value value) {
  Value content;
  if (value.is_array()) {
    content = std::move(value);
  } else if (auto inner = take_key(value, "content")) {
    if (!inner->is_array()) return fail("native content must be an array");
    content = std::move(*inner);
  } else {
    return fail("native output requires a result with content or a content array");
  }
  // The count and the whole written size, brackets and commas included, are bounded before any
  // block is inspected.
  if (content.size() > 128) return fail("native content exceeds 128 blocks");
  if (json::written_size(content) > kMiB) return fail("native content exceeds 1 MiB");
  for (const Value& block : content) {
    if (auto problem = check_block(block)) return fail(*problem);
  }
  return content;
}

// take_key has already removed "content" when validation runs, so after a refusal `returned` is
// left without that key.
Result<std::optional<Value>> promote_native_content(Value& returned) {
  auto content = take_key(returned, "content");
  if (!content) return std::optional<Value>{};
  auto blocks = validate_native_content(std::move(*content));
  if (!blocks) return std::move(blocks).take_error();
  // The count must be read before the blocks are moved out in the return.
  returned["content"] = {{"promoted", true}, {"count", blocks->size()}};
  return std::optional<Value>(std::move(*blocks));
}

Status native_emit(ExecutionState& state, const std::string& text) {
  // A stop is answered without being latched again; the failures below are latched.
  if (auto stop = state.check_stop()) return fail(*stop);
  if (state.inline_selection || state.receipt_selection) {
    return state.record_fatal("tools.emit cannot be combined with tools.result");
  }
  if (text.size() > kMiB) return state.record_fatal("native emitted content exceeds 1 MiB");
  auto parsed = parse_script_json(text);
  if (!parsed) return state.record_fatal("invalid emitted JSON");
  auto blocks = validate_native_content(std::move(*parsed));
  if (!blocks) return state.record_fatal(blocks.error());
  const uint64_t n = blocks->size();
  const uint64_t size = encoded_size(*blocks);
  const uint64_t count = state.emitted_blocks.size();
  // Size of one array holding all blocks emitted so far and the new ones: their bytes plus a comma
  // between neighbours. With 80 bytes in two blocks, a third of 30 gives 80 + 30 + 2 = 112; the
  // two brackets are the 2 taken off the limit below.
  uint64_t whole = saturating_add(size, state.inline_emitted_bytes);
  if (count + n > 0) whole = saturating_add(whole, count + n - 1);
  if (count + n > 128 || whole > kMiB - 2) {
    return state.record_fatal("native emitted content budget exceeded (128 blocks / 1 MiB)");
  }
  // Charged only once the inline budget has passed, and before the part is pushed, since the
  // charge looks at the number of parts already held. A refusal is already latched and leaves the
  // emitted content as it was.
  if (auto refused = state.charge_native_output(n, size)) return std::move(*refused);
  // Copied here because the part below takes the blocks themselves; the two steps cannot change
  // places. An empty emit adds no block but still uses up a part and rules out a later select.
  for (const Value& block : *blocks) state.emitted_blocks.push_back(block);
  state.parts.push_back(ContentPart{false, std::move(*blocks), 0, nullptr});
  state.inline_emitted_bytes = saturating_add(state.inline_emitted_bytes, size);
  state.content_emitted = true;
  return ok_status();
}

Status native_select(ExecutionState& state, const std::string& text, bool is_error) {
  if (auto stop = state.check_stop()) return fail(*stop);
  if (state.inline_selection || state.receipt_selection || state.content_emitted) {
    return state.record_fatal(
        "tools.result requires exactly one selection and cannot combine with tools.emit");
  }
  if (text.size() > kMiB) return state.record_fatal("native result selection exceeds 1 MiB");
  auto parsed = parse_script_json(text);
  if (!parsed) return state.record_fatal("tools.result requires a finalized native result");
  // With no "content" member this stays null, which validate_native_content refuses.
  Value content = nullptr;
  if (const Value* found = json::find_member(*parsed, "content")) content = *found;
  auto blocks = validate_native_content(std::move(content));
  if (!blocks) return state.record_fatal(blocks.error());
  // Points into `parsed`, which must stay alive until the selection has copied the details.
  const Value* details = json::find_member(*parsed, "details");
  state.inline_selection = Value{{"content", std::move(*blocks)},
                                 {"details", details ? *details : Value(nullptr)},
                                 {"isError", is_error}};
  return ok_status();
}

}  // namespace qel::codemode

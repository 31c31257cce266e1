/*
 * Manages tool results that stay at the host while the run holds a receipt for each, keyed by the
 * call's token. Registering checks a result's manifest and stores the receipt, reading fetches the
 * bytes in chunks and compares them with that manifest, and releasing drops the receipt and tells
 * the host. A script's output choice is either one selected result or a list of emitted parts, and
 * the two exclude each other. Emitted references must keep their receipts until
 * prepare_reference_parts turns tokens into host ids at the end. Log entries are budgeted here
 * too.
 */
#include "receipts.hpp"

#include "qel/json/member.hpp"

namespace qel::codemode {

namespace {

constexpr uint64_t kMaxResultBytes = 33554432;
constexpr uint64_t kChunk = 65536;

// A release counts only if the reply is within 1 MiB, names the same result and says released; a
// reply that merely arrived is not enough.
bool exactly_released(const Result<Value>& reply, const std::string& id) {
  if (!reply || json::written_size(*reply) > kMiB) return false;
  const std::string* result_id = json::string_member(*reply, "resultId");
  return result_id && *result_id == id &&
         json::string_member_or(*reply, "status", "") == "released";
}

Error read_failure(ExecutionState& state, std::string text) {
  return state.record_fatal(std::move(text));
}

}  // namespace

Status register_result_reference(ExecutionState& state, uint64_t token,
                                 const std::string& request_id, const Value& reply) {
  if (reply.contains("result")) return state.record_fatal("inline result after reference start");
  static const Value kNull = nullptr;
  const Value* found = json::find_member(reply, "resultReference");
  // A missing reference is treated as a null manifest, so it passes through the same checks as a
  // malformed one.
  const Value& manifest = found ? *found : kNull;
  auto byte_length = json::unsigned_member(manifest, "byteLength");
  if (!byte_length || *byte_length < 1 || *byte_length > kMaxResultBytes) {
    return state.record_fatal("invalid reference byteLength (maximum 32 MiB)");
  }
  auto blocks = json::unsigned_member(manifest, "contentBlocks");
  // Each content block takes at least one byte of the encoded result, so a larger count cannot be
  // true.
  if (!blocks || *blocks > *byte_length) {
    return state.record_fatal("invalid reference contentBlocks");
  }
  const auto is_error = json::bool_member(reply, "isError");
  if (!is_error) return state.record_fatal("invalid reference isError");
  const std::string* id = json::string_member(manifest, "id");
  // The comparisons are between optionals, so a member missing from the manifest fails just as a
  // wrong value does. isError must agree between reply and manifest.
  if (json::unsigned_member(manifest, "version") != uint64_t{1} || !id || *id != request_id ||
      json::bool_member(manifest, "isError") != is_error) {
    return state.record_fatal("invalid result reference identity/version/isError");
  }
  const auto terminate = json::bool_member(manifest, "terminate");
  if (!terminate) return state.record_fatal("invalid reference terminate");
  // Only receipts still held count towards the limit; releasing one makes room.
  if (state.receipts.size() >= kMaxReceipts) {
    return state.record_fatal(kReceiptLimitText);
  }
  state.receipts[token] = RetainedReceipt{request_id, *byte_length, *blocks, *is_error, *terminate};
  return ok_status();
}

// Returns the result's JSON text as the host sent it; parsing serves only to check it. With
// want_data false it just confirms that the receipt is held and returns an empty string.
Result<std::string> read_receipt(ExecutionState& state, uint64_t token, bool want_data) {
  if (auto stop = state.check_stop()) return read_failure(state, *stop);
  auto found = state.receipts.find(token);
  if (found == state.receipts.end()) {
    return read_failure(state, "released or invalid native receipt");
  }
  if (!want_data) return std::string();
  const RetainedReceipt receipt = found->second;
  std::string collected;
  uint64_t cursor = 0;
  // The cursor moves by what actually arrived, so short chunks are fine. A result of 150000 bytes
  // in full chunks is read at 0, 65536 and 131072; the last chunk has 18928 bytes and must come
  // with a null nextOffset.
  while (cursor < receipt.byte_length) {
    if (auto stop = state.check_stop()) return read_failure(state, *stop);
    auto reply = state.tracked_host_call(
        {{"op", "read_result"}, {"resultId", receipt.id}, {"offset", cursor}, {"limit", kChunk}});
    if (!reply) return read_failure(state, reply.error());
    if (auto stop = state.check_stop()) return read_failure(state, *stop);
    if (json::written_size(*reply) > kMiB) {
      return read_failure(state, "host result frame exceeds 1 MiB");
    }
    const std::string* data = json::string_member(*reply, "data");
    if (!data) return read_failure(state, "invalid result chunk data");
    const std::string& chunk = *data;
    const uint64_t next = cursor + chunk.size();
    if (next < cursor) return read_failure(state, "result cursor overflow");
    const std::string* id = json::string_member(*reply, "resultId");
    const Value* next_offset = json::find_member(*reply, "nextOffset");
    // An empty chunk is refused because the cursor would not advance and the loop would not end.
    // The repeated id, offset and total length tie the chunk to this very request.
    bool valid = id && *id == receipt.id && json::unsigned_member(*reply, "offset") == cursor &&
                 json::unsigned_member(*reply, "byteLength") == receipt.byte_length &&
                 !chunk.empty() && chunk.size() <= kChunk && next <= receipt.byte_length &&
                 !reply->contains("result") && !reply->contains("resultReference") && next_offset &&
                 (next == receipt.byte_length ? next_offset->is_null()
                                              : json::unsigned_value(*next_offset) == next);
    if (!valid) return read_failure(state, "invalid result chunk identity/length/cursor/EOF");
    collected += chunk;
    cursor = next;
  }
  if (auto stop = state.check_stop()) return read_failure(state, *stop);
  auto parsed = json::parse(collected);
  if (!parsed) return read_failure(state, "invalid native result JSON");
  const Value* content = json::find_member(*parsed, "content");
  const Value* terminate = json::find_member(*parsed, "terminate");
  const Value* is_error = json::find_member(*parsed, "isError");
  // The text may leave out terminate and isError, but what it does state must equal the manifest.
  // A manifest that asks to terminate needs the member present in the text as well.
  bool matches = parsed->is_object() && content && content->is_array() &&
                 content->size() == receipt.content_blocks &&
                 (!terminate || (terminate->is_boolean() && *terminate == receipt.terminate)) &&
                 (!receipt.terminate || terminate) &&
                 (!is_error || (is_error->is_boolean() && *is_error == receipt.is_error));
  if (!matches) return read_failure(state, "native result does not match reference manifest");
  return collected;
}

Status release_receipt(ExecutionState& state, uint64_t token) {
  if (auto stop = state.check_stop()) return fail(*stop);
  if (token == 0) return ok_status();
  // A selected or emitted receipt is still needed to find the host's id when the output is built,
  // so it may not be released.
  bool used = state.receipt_selection == token;
  for (const ContentPart& part : state.parts)
    used = used || (part.reference && part.token == token);
  if (used) return state.record_fatal("selected native receipt cannot be released");
  auto found = state.receipts.find(token);
  if (found == state.receipts.end()) {
    return state.record_fatal("released or invalid native receipt");
  }
  const std::string id = found->second.id;
  // Dropped before the host is asked, so a failed release is not tried again by a later sweep over
  // the receipts.
  state.receipts.erase(found);
  auto reply = state.tracked_host_call({{"op", "release_result"}, {"resultId", id}});
  if (!exactly_released(reply, id)) {
    state.host_healthy->store(false);
    // This flag makes prepare_reference_parts give up later, even if its own releases all succeed.
    state.release_failed = true;
    return state.record_fatal("host release_result failed (not retried)");
  }
  return ok_status();
}

// Empties the receipts and releases each at the host except the one to keep, whose reference is
// returned. The result is empty if no token is given or it is not held. A failed release marks the
// host unhealthy but does not stop the loop.
std::optional<Value> release_all_receipts(ExecutionState& state, std::optional<uint64_t> keep) {
  std::map<uint64_t, RetainedReceipt> receipts = std::move(state.receipts);
  // A moved-from map has no guaranteed content, so it is cleared explicitly.
  state.receipts.clear();
  std::optional<Value> kept;
  for (const auto& [token, receipt] : receipts) {
    if (keep == token) {
      kept = Value{{"version", 1}, {"id", receipt.id}};
      continue;
    }
    auto reply = state.tracked_host_call({{"op", "release_result"}, {"resultId", receipt.id}});
    if (!reply) state.host_healthy->store(false);
  }
  return kept;
}

Status native_select_reference(ExecutionState& state, uint64_t token) {
  if (auto stop = state.check_stop()) return fail(*stop);
  if (!state.receipts.count(token)) return state.record_fatal("released or invalid native receipt");
  // One selection is final: selecting again is refused, even with the same token.
  if (state.receipt_selection || state.inline_selection || state.content_emitted) {
    return state.record_fatal(
        "tools.result requires exactly one selection and cannot combine with tools.emit");
  }
  state.receipt_selection = token;
  return ok_status();
}

// Adds some or all blocks of a held result to the output without fetching them: the host measures
// their encoded size, and only that size is charged here. The indices are JSON text, where null
// means all blocks.
Status native_emit_reference(ExecutionState& state, uint64_t token, const std::string& indices) {
  if (auto stop = state.check_stop()) return fail(*stop);
  if (state.inline_selection || state.receipt_selection) {
    return state.record_fatal("tools.emit cannot be combined with tools.result");
  }
  auto found = state.receipts.find(token);
  if (found == state.receipts.end()) {
    return state.record_fatal("released or invalid native receipt");
  }
  const RetainedReceipt receipt = found->second;
  if (indices.size() > kMiB) return state.record_fatal("emitted indices exceed 1 MiB");
  auto parsed = json::parse(indices);
  if (!parsed) return state.record_fatal("invalid emitted indices");
  uint64_t n = 0;
  if (parsed->is_null()) {
    n = receipt.content_blocks;
  } else if (parsed->is_array() && parsed->size() <= kMaxPartIndices) {
    // Order and repeats are accepted, so [0,0] counts as two blocks, and an empty array yields a
    // part with none.
    for (const Value& index : *parsed) {
      auto at = json::unsigned_value(index);
      if (!at || *at >= receipt.content_blocks) {
        return state.record_fatal("indices must contain in-range nonnegative integers");
      }
    }
    n = parsed->size();
  } else {
    return state.record_fatal("indices must be null or an array of at most 128 integers");
  }
  // Needed for the null case above all, where the count comes from the manifest and can be far
  // larger than an index list may be.
  if (n > 128) return state.record_fatal("native content exceeds 128 blocks");
  auto reply = state.tracked_host_call(
      {{"op", "measure_result_content"}, {"resultId", receipt.id}, {"indices", *parsed}});
  if (!reply) return state.record_fatal(reply.error());
  if (auto stop = state.check_stop()) return state.record_fatal(*stop);
  const std::string* id = json::string_member(*reply, "resultId");
  // Exactly three members are allowed: the id, the block count and the encoded size.
  if (json::written_size(*reply) > kMiB || !reply->is_object() || reply->size() != 3 || !id ||
      *id != receipt.id || json::unsigned_member(*reply, "contentBlocks") != n) {
    return state.record_fatal("invalid content measurement identity/count/frame");
  }
  auto bytes = json::unsigned_member(*reply, "encodedBytes");
  if (!bytes || *bytes > 33554432) {
    return state.record_fatal("invalid content measurement encodedBytes");
  }
  // No blocks must measure as zero bytes, and each block needs at least two, the length of an
  // empty JSON object.
  if ((n == 0 && *bytes != 0) || (n != 0 && *bytes < 2 * n)) {
    return state.record_fatal("invalid content measurement encodedBytes/count");
  }
  const uint64_t new_blocks = state.output_blocks + n;
  uint64_t serialized = saturating_add(state.output_bytes, *bytes);
  // Adds the commas between array elements. With 2 blocks of 100 bytes in total so far, 3 more of
  // 60 bytes give 160 + 4 = 164.
  if (new_blocks > 0) serialized = saturating_add(serialized, new_blocks - 1);
  if (state.parts.size() >= 128 || new_blocks > 128 || serialized > 33550334) {
    return state.record_fatal(
        "native output budget exceeded (128 parts / 128 blocks / 32 MiB content array including "
        "diagnostic reserve)");
  }
  // The totals change only after all checks have passed. The commas stay out of output_bytes,
  // since they are worked out afresh from the block count each time.
  state.output_blocks = new_blocks;
  state.output_bytes = saturating_add(state.output_bytes, *bytes);
  state.parts.push_back(ContentPart{true, Value::array(), token, *parsed});
  state.content_emitted = true;
  return ok_status();
}

Status native_log(ExecutionState& state, const std::string& level, const std::string& text) {
  if (auto stop = state.check_stop()) return fail(*stop);
  // An entry that would pass either limit is refused whole, not cut. Only the text counts towards
  // the bytes, not the level.
  if (state.logs.size() >= kMaxLogEntries ||
      saturating_add(state.log_bytes, text.size()) > kMaxLogBytes) {
    return state.record_fatal(kLogBudgetText);
  }
  state.log_bytes += text.size();
  state.logs.push_back({{"level", level}, {"text", text}});
  if (state.log_sink) state.log_sink(state.logs.back());
  return ok_status();
}

}  // namespace qel::codemode

namespace qel::codemode {

// Lists the parts in the order they were emitted. The map must hold an id for each referenced
// token, as at() throws otherwise.
Value output_parts_json(const ExecutionState& state, const std::map<uint64_t, std::string>& ids) {
  Value parts = Value::array();
  for (const ContentPart& part : state.parts) {
    if (!part.reference) {
      parts.push_back({{"content", part.blocks}});
    } else {
      parts.push_back(
          {{"reference", {{"version", 1}, {"id", ids.at(part.token)}}}, {"indices", part.indices}});
    }
  }
  return parts;
}

// Releases the receipts no part refers to and returns the output parts with host ids in place of
// tokens. An empty result means the references could not be confirmed as usable.
std::optional<Value> prepare_reference_parts(ExecutionState& state) {
  // A set, so a result emitted in several parts is looked up and probed once.
  std::set<uint64_t> referenced;
  for (const ContentPart& part : state.parts) {
    if (part.reference) referenced.insert(part.token);
  }
  bool released = true;
  for (auto it = state.receipts.begin(); it != state.receipts.end();) {
    if (referenced.count(it->first)) {
      ++it;
      continue;
    }
    const std::string id = it->second.id;
    it = state.receipts.erase(it);
    auto reply = state.tracked_host_call({{"op", "release_result"}, {"resultId", id}});
    // The request is sent before this line, so the remaining releases are still attempted after
    // one has failed.
    released = released && exactly_released(reply, id);
  }
  if (!released || state.release_failed) {
    state.release_failed = true;
    state.host_healthy->store(false);
    return std::nullopt;
  }
  std::map<uint64_t, std::string> ids;
  for (uint64_t token : referenced) {
    auto found = state.receipts.find(token);
    if (found == state.receipts.end()) return std::nullopt;
    ids[token] = found->second.id;
  }
  // After earlier trouble the host must show that it still knows each referenced result. Measuring
  // an empty index list does this without moving content: the answer has to be 0 blocks and 0
  // bytes.
  if (!state.host_healthy->load()) {
    for (const auto& [token, id] : ids) {
      if (state.cancelled()) return std::nullopt;
      auto reply = state.tracked_host_call(
          {{"op", "measure_result_content"}, {"resultId", id}, {"indices", Value::array()}});
      const std::string* result_id = reply ? json::string_member(*reply, "resultId") : nullptr;
      if (!reply || !reply->is_object() || reply->size() != 3 || !result_id || *result_id != id ||
          json::unsigned_member(*reply, "contentBlocks") != uint64_t{0} ||
          json::unsigned_member(*reply, "encodedBytes") != uint64_t{0}) {
        return std::nullopt;
      }
    }
    state.host_healthy->store(true);
  }
  // These results now belong to the output, so their receipts go without a release request; left
  // in place, release_all_receipts would release them.
  for (uint64_t token : referenced) state.receipts.erase(token);
  return output_parts_json(state, ids);
}

}  // namespace qel::codemode

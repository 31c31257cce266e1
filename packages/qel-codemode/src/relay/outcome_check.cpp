/*
 * Checks the outcome object an engine reports before the worker relies on it. The keys are checked
 * first, then the types of the common fields, then the native outputs, and the first mismatch ends
 * the check with an error. Result references are compared with the HostLedger, so an outcome can
 * name only results the host retains for this run. On success the ids it names come back as a set,
 * the form HostLedger::settle takes for results it must not release.
 */
#include "outcome_check.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "wire/content/native_content.hpp"
#include "wire/limits.hpp"

namespace qel::codemode {

namespace {

// All of these must be present, though some values may be null; the native keys below are
// optional. A key in neither list is refused, so a new outcome field has to be added here first.
constexpr std::array<std::string_view, 8> kKeys = {"status", "result",     "error",     "logs",
                                                   "calls",  "durationMs", "terminate", "isError"};
constexpr std::array<std::string_view, 4> kNativeKeys = {"nativeResultReference", "nativeResult",
                                                         "nativeContentParts", "nativeContent"};

bool one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (std::string_view candidate : allowed) {
    if (text == candidate) return true;
  }
  return false;
}

// {"version": 1, "id": a result the host retains}.
Result<std::string> reference_id(const json::Value& reference, const HostLedger& ledger) {
  const std::string* id = json::string_member(reference, "id");
  // Two members, of which one is the id and one the version, leave no room for a third. A missing
  // version compares unequal to 1 and fails as well.
  if (!reference.is_object() || reference.size() != 2 || id == nullptr ||
      json::unsigned_member(reference, "version") != uint64_t{1} || !ledger.retained(*id)) {
    return fail("a result reference to no result of this run");
  }
  return *id;
}

// The parts' inline blocks, as one array, must be content the rules accept.
Status check_parts(const json::Value& parts, const HostLedger& ledger,
                   std::set<std::string>& handed) {
  // Adds the ids the parts refer to into handed. A part is either {"content": [...]} or
  // {"reference": ..., "indices": ...}, with nothing else in it.
  if (!parts.is_array() || parts.size() > kMaxContentParts) return fail("invalid content parts");
  // Gathered over all parts, so the content rules see the total: parts with 3 and 2 blocks are
  // checked as one array of 5, not as two small ones.
  json::Value blocks = json::Value::array();
  for (const json::Value& part : parts) {
    if (const json::Value* content = json::find_member(part, "content")) {
      if (part.size() != 1 || !content->is_array()) return fail("invalid content parts");
      for (const json::Value& block : *content) blocks.push_back(block);
      continue;
    }
    const json::Value* reference = json::find_member(part, "reference");
    const json::Value* indices = json::find_member(part, "indices");
    if (reference == nullptr || indices == nullptr || part.size() != 2) {
      return fail("invalid content parts");
    }
    auto id = reference_id(*reference, ledger);
    if (!id) return std::move(id).take_error();
    // Null is accepted in place of an array. In an array each entry must be an unsigned number, so
    // -1 or "0" fails.
    if (!indices->is_null()) {
      if (!indices->is_array() || indices->size() > kMaxPartIndices) return fail("invalid indices");
      for (const json::Value& index : *indices) {
        if (!json::unsigned_value(index)) return fail("invalid indices");
      }
    }
    // A set, so a result that several parts refer to is handed over once.
    handed.insert(*id);
  }
  if (auto valid = validate_native_content(std::move(blocks)); !valid) {
    return std::move(valid).take_error();
  }
  return ok_status();
}

}  // namespace

Result<std::set<std::string>> check_outcome(const json::Value& outcome, const HostLedger& ledger) {
  if (!outcome.is_object()) return fail("the outcome is not an object");
  for (auto it = outcome.begin(); it != outcome.end(); ++it) {
    const std::string& key = it.key();
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end() &&
        std::find(kNativeKeys.begin(), kNativeKeys.end(), key) == kNativeKeys.end()) {
      return fail("an unknown outcome key");
    }
  }
  // This must stay ahead of the reads by outcome["..."] below: the outcome is const, so a missing
  // key could not be created there.
  for (std::string_view key : kKeys) {
    if (json::find_member(outcome, key) == nullptr) return fail("a missing outcome key");
  }
  const std::string* status = json::string_member(outcome, "status");
  const json::Value& error = outcome["error"];
  // These hold for every status. What a status demands of result, error and isError together is
  // checked next.
  if (status == nullptr ||
      !one_of(*status, {"completed", "terminated", "cancelled", "timed_out", "error"}) ||
      !(error.is_null() || error.is_string()) || !outcome["logs"].is_array() ||
      !json::unsigned_member(outcome, "durationMs") || !json::bool_member(outcome, "terminate") ||
      !json::bool_member(outcome, "isError")) {
    return fail("invalid outcome fields");
  }
  const bool succeeded = *status == "completed" || *status == "terminated";
  // The three failing statuses, cancelled, timed_out and error, need a null result, an error text
  // and isError true.
  if (!succeeded &&
      (!outcome["result"].is_null() || !error.is_string() || outcome["isError"] != true)) {
    return fail("a failed outcome with a result");
  }

  std::set<std::string> handed;
  if (const json::Value* reference = json::find_member(outcome, "nativeResultReference")) {
    auto id = reference_id(*reference, ledger);
    if (!id) return std::move(id).take_error();
    handed.insert(*id);
  }
  const json::Value* selected = json::find_member(outcome, "nativeResult");
  const json::Value* parts = json::find_member(outcome, "nativeContentParts");
  const json::Value* content = json::find_member(outcome, "nativeContent");
  // Each comparison counts as 0 or 1, so nativeResult together with nativeContent gives 2 and
  // fails. nativeResultReference is not counted and may stand beside one of the three.
  if ((selected != nullptr) + (parts != nullptr) + (content != nullptr) > 1) {
    return fail("more than one native output");
  }
  if (selected != nullptr) {
    const json::Value* blocks = json::find_member(*selected, "content");
    // Exactly content and details: details may hold any value but must be there, and content must
    // be an array.
    if (!selected->is_object() || selected->size() != 2 || blocks == nullptr ||
        json::find_member(*selected, "details") == nullptr || !blocks->is_array()) {
      return fail("invalid native result");
    }
    if (auto valid = validate_native_content(*blocks); !valid) return std::move(valid).take_error();
  }
  // Here the blocks are the value itself, without the object that nativeResult wraps around them.
  if (content != nullptr) {
    if (!content->is_array()) return fail("invalid native content");
    if (auto valid = validate_native_content(*content); !valid) {
      return std::move(valid).take_error();
    }
  }
  if (parts != nullptr) {
    if (auto checked = check_parts(*parts, ledger, handed); !checked) {
      return std::move(checked).take_error();
    }
  }
  // Empty when the outcome refers to no retained result, which is a valid outcome too.
  return handed;
}

}  // namespace qel::codemode

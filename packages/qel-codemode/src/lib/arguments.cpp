/*
 * Turns the tool's JSON arguments into either a list or an execute request, or into the text of
 * the first check that fails. Numbers go through one range check that also supplies their
 * defaults. Keys that belong to the other action are not looked at, and unknown keys are not
 * refused.
 */
#include "arguments.hpp"

#include <optional>

#include "../wire/limits.hpp"
#include "qel/json/member.hpp"
#include "qel/text/white_space.hpp"

namespace qel::codemode {

namespace {

// An integer written without fraction or exponent, in [low, high]; absent
// gives the default.
Result<uint64_t> ranged(const json::Value& arguments, const char* key, uint64_t low, uint64_t high,
                        uint64_t absent) {
  const json::Value* found = json::find_member(arguments, key);
  if (found == nullptr) return absent;
  const std::optional<uint64_t> value = json::unsigned_value(*found);
  // Both bounds are allowed: for limit in 1..=128, 128 passes while 0 and 129 fail.
  if (!value || *value < low || *value > high) {
    return fail(std::string(key) + " must be an integer in " + std::to_string(low) +
                "..=" + std::to_string(high));
  }
  return *value;
}

}  // namespace

Result<CodemodeRequest> parse_codemode_request(const json::Value& arguments) {
  if (!arguments.is_object()) return fail("codemode arguments must be an object");
  // Checked for a list as well, although a ListRequest does not carry it: a list with timeoutMs 0
  // fails here.
  auto timeout = ranged(arguments, "timeoutMs", 1, kMaxTimeoutMs, kDefaultTimeoutMs);
  if (!timeout) return std::move(timeout).take_error();
  bool list = false;
  // An absent action means execute; a present one that is not a string is refused like an unknown
  // name.
  if (const Value* action = json::find_member(arguments, "action")) {
    if (action->is_string() && *action == "list") {
      list = true;
    } else if (!(action->is_string() && *action == "execute")) {
      return fail("action must be list or execute");
    }
  }
  if (list) {
    auto offset = ranged(arguments, "offset", 0, 1024, 0);
    if (!offset) return std::move(offset).take_error();
    auto limit = ranged(arguments, "limit", 1, 128, 32);
    if (!limit) return std::move(limit).take_error();
    return CodemodeRequest{ListRequest{*offset, *limit}};
  }
  const std::string* code = json::string_member(arguments, "code");
  if (code == nullptr) return fail("execute requires string code");
  const std::string& text = *code;
  if (text.empty() || text.size() > kMaxCodeBytes || text::is_blank(text)) {
    return fail("code must contain 1..=65536 UTF-8 bytes");
  }
  return CodemodeRequest{ExecuteRequest{text, *timeout}};
}

}  // namespace qel::codemode

/*
 * Converts goals between their structs and JSON and enforces the rules of the stored form. Text is
 * parsed into a pair tree and a host reply arrives as a value; both then pass through the same
 * templates, from read_goals down to read_field. Goals may be objects or positional arrays,
 * unknown keys are skipped, and the first error ends the whole read, so a caller gets either
 * complete goals or a message. Writing goes through goal_to_value and produces the camelCase keys
 * that the reader accepts.
 */
#include "goal_record.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "qel/json/json.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::goal {
namespace {

using json::Node;
using json::Value;

// The reader runs on both in-memory forms: the pair tree of the project
// file (where a repeated key is visible) and the value of a host reply.
// These overloads are all it asks of either form.
bool is_null(const Node& n) {
  return n.kind == Node::Kind::Null;
}
bool is_null(const Value& v) {
  return v.is_null();
}
bool is_object(const Node& n) {
  return n.kind == Node::Kind::Object;
}
bool is_object(const Value& v) {
  return v.is_object();
}
bool is_array(const Node& n) {
  return n.kind == Node::Kind::Array;
}
bool is_array(const Value& v) {
  return v.is_array();
}
size_t item_count(const Node& n) {
  return n.items.size();
}
size_t item_count(const Value& v) {
  return v.size();
}
const Node& item(const Node& n, size_t i) {
  return n.items[i];
}
const Value& item(const Value& v, size_t i) {
  return v[i];
}

// The pointer refers to the string inside the node and is valid only as long as the node is; null
// means another kind.
const std::string* as_string(const Node& n) {
  return n.kind == Node::Kind::String ? &n.string : nullptr;
}
const std::string* as_string(const Value& v) {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// Integer literals only: a fraction or an exponent makes a float.
std::optional<int64_t> as_i64(const Node& n) {
  if (n.kind == Node::Kind::Signed) return n.signed_value;
  // A value above the signed maximum gives no result instead of turning negative in the cast.
  if (n.kind == Node::Kind::Unsigned &&
      n.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(n.unsigned_value);
  }
  return std::nullopt;
}
std::optional<int64_t> as_i64(const Value& v) {
  // Unsigned values are tested first because they count as integers too, and reading a large one
  // directly as int64_t would wrap it.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}
template <class V>
std::optional<uint32_t> as_u32(const V& value) {
  auto wide = as_i64(value);
  // Both ends are checked before the cast: -1 and 4294967296 give no result, 4294967295 passes.
  if (!wide || *wide < 0 || *wide > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*wide);
}

template <class F>
Status each_member(const Node& n, F&& visit) {
  for (const auto& [key, value] : n.members) {
    // The first failing visit ends the walk, and its error is what the caller gets.
    if (Status seen = visit(key, value); !seen) return seen;
  }
  return ok_status();
}
template <class F>
Status each_member(const Value& v, F&& visit) {
  for (const auto& member : v.items()) {
    if (Status seen = visit(member.key(), member.value()); !seen) return seen;
  }
  return ok_status();
}

// The order carries meaning. The values index kFieldNames and the seen flags, give the positions
// in the array form, and put the required fields in one run from kTitle to kUpdatedAt. Moving or
// inserting a field would change how stored arrays are read, and kFieldCount has to stay last.
enum Field : size_t {
  kTitle,
  kStatus,
  kNotes,
  kStartedAt,
  kUpdatedAt,
  kTurnsUsed,
  kMaxTurns,
  kDeadlineMs,
  kFieldCount
};
constexpr std::array<const char*, kFieldCount> kFieldNames = {
    "title", "status", "notes", "startedAt", "updatedAt", "turnsUsed", "maxTurns", "deadlineMs"};

// Both spellings lead to the same field, so an object with "startedAt" and "started_at" fails as a
// duplicate.
std::optional<Field> goal_field_for_key(std::string_view key) {
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (key == kFieldNames[i]) return static_cast<Field>(i);
  }
  if (key == "started_at") return kStartedAt;
  if (key == "updated_at") return kUpdatedAt;
  if (key == "turns_used") return kTurnsUsed;
  if (key == "max_turns") return kMaxTurns;
  if (key == "deadline_ms") return kDeadlineMs;
  return std::nullopt;
}

Error wrong_type(Field field, const char* expected) {
  // The message shows the camelCase name even when the input used the underscore form.
  return fail(std::string("invalid type for field `") + kFieldNames[field] + "`: expected " +
              expected);
}

template <class V>
Status read_field(Goal& goal, Field field, const V& value) {
  auto text = [&](std::string& into) -> Status {
    const std::string* s = as_string(value);
    if (s == nullptr) return wrong_type(field, "a string");
    into = *s;
    return ok_status();
  };
  auto time = [&](int64_t& into) -> Status {
    auto n = as_i64(value);
    if (!n) return wrong_type(field, "a signed 64-bit integer");
    into = *n;
    return ok_status();
  };
  switch (field) {
    case kTitle:
      return text(goal.title);
    case kStatus:
      return text(goal.status);
    case kNotes:
      return text(goal.notes);
    case kStartedAt:
      return time(goal.started_at);
    case kUpdatedAt:
      return time(goal.updated_at);
    case kTurnsUsed: {
      auto n = as_u32(value);
      if (!n) return wrong_type(field, "an unsigned 32-bit integer");
      goal.turns_used = *n;
      return ok_status();
    }
    case kMaxTurns: {
      // Null means "no limit" and is accepted for the two budget fields only; a null turnsUsed is
      // a type error.
      if (is_null(value)) {
        goal.max_turns.reset();
        return ok_status();
      }
      auto n = as_u32(value);
      if (!n) return wrong_type(field, "an unsigned 32-bit integer or null");
      goal.max_turns = *n;
      return ok_status();
    }
    case kDeadlineMs: {
      if (is_null(value)) {
        goal.deadline_ms.reset();
        return ok_status();
      }
      auto n = as_i64(value);
      if (!n) return wrong_type(field, "a signed 64-bit integer or null");
      goal.deadline_ms = *n;
      return ok_status();
    }
    case kFieldCount:
      break;
  }
  return ok_status();
}

template <class V>
Result<Goal> read_goal(const V& value) {
  Goal goal;
  std::array<bool, kFieldCount> seen{};
  if (is_object(value)) {
    Status members = each_member(value, [&](const std::string& key, const V& member) -> Status {
      auto field = goal_field_for_key(key);
      // Unknown keys are skipped without an error, so a record with additional members can still
      // be read.
      if (!field) return ok_status();
      if (seen[*field]) return fail(std::string("duplicate field `") + kFieldNames[*field] + "`");
      seen[*field] = true;
      return read_field(goal, *field, member);
    });
    if (!members) return std::move(members).take_error();
  } else if (is_array(value)) {
    const size_t count = item_count(value);
    // kTurnsUsed has the value 5, so the required title to updatedAt must be present. The last
    // three elements may be left off from the end: an array of six sets turnsUsed and leaves both
    // budgets as constructed.
    if (count < kTurnsUsed) return fail("invalid length: a goal array needs at least 5 elements");
    if (count > kFieldCount) return fail("invalid length: a goal array holds at most 8 elements");
    for (size_t i = 0; i < count; ++i) {
      seen[i] = true;
      if (Status read = read_field(goal, static_cast<Field>(i), item(value, i)); !read) {
        return std::move(read).take_error();
      }
    }
  } else {
    return fail("invalid type: expected a goal object or array");
  }
  // Matters for the object form, as the length check already guarantees these fields in an array.
  // turnsUsed, maxTurns and deadlineMs may be missing and then keep the defaults of Goal.
  for (size_t i = kTitle; i <= kUpdatedAt; ++i) {
    if (!seen[i]) return fail(std::string("missing field `") + kFieldNames[i] + "`");
  }
  return goal;
}

template <class V>
Status read_archived(Goals& goals, const V& value) {
  if (!is_array(value)) return fail("invalid type for field `archived`: expected an array");
  const size_t count = item_count(value);
  goals.archived.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // One unreadable archived goal fails the whole read; none is skipped.
    auto goal = read_goal(item(value, i));
    if (!goal) return std::move(goal).take_error();
    goals.archived.push_back(std::move(*goal));
  }
  return ok_status();
}

template <class V>
Status read_active(Goals& goals, const V& value) {
  // Null is the written form of "no active goal" and leaves the member empty.
  if (is_null(value)) return ok_status();
  auto goal = read_goal(value);
  if (!goal) return std::move(goal).take_error();
  goals.active = std::move(*goal);
  return ok_status();
}

template <class V>
Result<Goals> read_goals(const V& value) {
  Goals goals;
  if (is_object(value)) {
    bool active_seen = false;
    bool archived_seen = false;
    Status members = each_member(value, [&](const std::string& key, const V& member) -> Status {
      if (key == "active") {
        if (active_seen) return fail("duplicate field `active`");
        active_seen = true;
        return read_active(goals, member);
      }
      if (key == "archived") {
        if (archived_seen) return fail("duplicate field `archived`");
        archived_seen = true;
        return read_archived(goals, member);
      }
      return ok_status();
    });
    if (!members) return std::move(members).take_error();
    // Only "archived" is required. A missing "active" reads the same as null.
    if (!archived_seen) return fail("missing field `archived`");
    return goals;
  }
  if (is_array(value)) {
    // The array form is the active goal or null first, then the archived list, and neither may be
    // left out.
    if (item_count(value) != 2) return fail("invalid length: the goals array holds 2 elements");
    if (Status active = read_active(goals, item(value, 0)); !active) {
      return std::move(active).take_error();
    }
    if (Status archived = read_archived(goals, item(value, 1)); !archived) {
      return std::move(archived).take_error();
    }
    return goals;
  }
  return fail("invalid type: expected a goals object or array");
}

Value optional_value(const std::optional<uint32_t>& n) {
  // A missing budget is written as null instead of dropping its key, and read_field turns that
  // null back into an empty optional.
  return n ? Value(*n) : Value();
}
Value optional_value(const std::optional<int64_t>& n) {
  return n ? Value(*n) : Value();
}

}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, so callers do not see a negative time.
  if (since.count() < 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

Value goal_to_value(const Goal& goal) {
  Value out = Value::object();
  out["title"] = goal.title;
  out["status"] = goal.status;
  out["notes"] = goal.notes;
  out["startedAt"] = goal.started_at;
  out["updatedAt"] = goal.updated_at;
  out["turnsUsed"] = goal.turns_used;
  out["maxTurns"] = optional_value(goal.max_turns);
  out["deadlineMs"] = optional_value(goal.deadline_ms);
  return out;
}

// Holds the same members as goal_to_value, but adds the budgets before the time stamps.
Value goal_details(const Goal& goal) {
  Value out = Value::object();
  out["title"] = goal.title;
  out["status"] = goal.status;
  out["notes"] = goal.notes;
  out["turnsUsed"] = goal.turns_used;
  out["maxTurns"] = optional_value(goal.max_turns);
  out["deadlineMs"] = optional_value(goal.deadline_ms);
  out["startedAt"] = goal.started_at;
  out["updatedAt"] = goal.updated_at;
  return out;
}

Value goals_to_value(const Goals& goals) {
  Value out = Value::object();
  // Both keys are written even when there is nothing to store, since read_goals refuses an object
  // without "archived".
  out["active"] = goals.active ? goal_to_value(*goals.active) : Value();
  Value archived = Value::array();
  for (const Goal& goal : goals.archived) archived.push_back(goal_to_value(goal));
  out["archived"] = std::move(archived);
  return out;
}

std::string goals_to_pretty_text(const Goals& goals) {
  // The indented form is exactly the file's: two spaces, ": ", "[]" for an
  // empty array and no final line break.
  return json::write_indented(goals_to_value(goals), 2);
}

Result<Goals> goals_from_text(std::string_view text) {
  // Uses the pair tree, not a Value, so that repeated keys reach the duplicate checks in read_goal
  // and read_goals.
  auto tree = json::parse_pairs_located(text);
  if (!tree) return fail(tree.fault().at_byte());
  return read_goals(*tree);
}

Result<Goals> goals_from_value(const Value& value) {
  return read_goals(value);
}

Result<Goal> goal_from_value(const Value& value) {
  return read_goal(value);
}

Result<std::string> validate_goal_notes(std::string_view notes) {
  const std::string_view trimmed = text::trim_unicode_whitespace(notes);
  // The limit applies after trimming and counts characters, not bytes: outer white space is free,
  // a multi-byte letter counts once, and exactly kNotesLimit characters still pass.
  if (text::scalar_count(trimmed) > kNotesLimit) {
    return fail("notes must not exceed " + std::to_string(kNotesLimit) + " characters");
  }
  return std::string(trimmed);
}

Result<Goal> require_active_goal(const Goals& goals) {
  if (!goals.active) return fail("no active goal — start one first");
  // Returns a copy, so changing the result does not change the goals it came from.
  return *goals.active;
}

}  // namespace qel::goal

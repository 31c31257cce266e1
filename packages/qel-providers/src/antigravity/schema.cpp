// The schema sanitiser. Each schema object collects its own notes while its
// members are rewritten and appends them to its own description at the end.
#include "antigravity/schema.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "antigravity/json.hpp"
#include "qel/json/member.hpp"
#include "qel/json/value.hpp"
#include "qel/text/ascii.hpp"

namespace qel::providers::antigravity {
namespace {

using Notes = std::vector<std::string>;
// Rewrites a tool's JSON schema into a smaller set of keywords, keeping some constraints that have
// no direct form as text in the description. sanitize_schema first has merge_all_of fold any allOf
// into one object, then walks the merged members and copies, converts, notes or drops each. It
// calls itself for properties, items and union branches, handing bounds_as_notes down unchanged.
// tool_to_function_declaration applies this to the parameters of a whole tool.
constexpr std::string_view kAllOfNote =
    "allOf: using the first branch; other intersection constraints omitted.";

bool has(const json::Value& value, const std::string& key) {
  return value.is_object() && value.contains(key);
}

std::string upper_js_string(const json::Value& value) {
  return unicode_upper(js_string(value));
}

// Numbers compare only within the same class: non-negative integers,
// negative integers, floating point.
int number_class(const json::Value& v) {
  if (v.is_number_float()) return 2;
  if (v.is_number_unsigned()) return 0;
  // A non-negative value held as signed joins the unsigned ones, so 5 equals 5 however it is
  // stored, while 5 and 5.0 stay different.
  return v.get<int64_t>() < 0 ? 1 : 0;
}

// Tells whether two definitions of one property agree. Object members match by name in any order,
// array elements by position; the size checks catch members that exist only in b.
bool deep_equal(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (number_class(a) != number_class(b)) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // The classes already match, so each read is exact: negatives are compared as signed, and
    // values above the signed range as unsigned.
    if (number_class(a) == 1) return a.get<int64_t>() == b.get<int64_t>();
    return a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!deep_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !deep_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Only scalars become a note, such as "minLength: 3"; for null, an array or an object the keyword
// leaves no trace.
void note_value(Notes& notes, const std::string& key, const json::Value& value) {
  if (value.is_boolean() || value.is_number() || value.is_string()) {
    notes.push_back(key + ": " + js_string(value));
  }
}

// Merges the base and all branches when each can be read as an object schema and no property has
// two differing definitions. Otherwise it lays the first branch over the base and adds a note. A
// schema whose allOf is not an array comes back unchanged.
json::Value merge_all_of(const json::Value& schema, Notes& notes) {
  const json::Value& all_of = js_member(schema, "allOf");
  if (!all_of.is_array()) return schema;
  json::Value base = schema;
  base.erase("allOf");

  bool mergeable = !all_of.empty();
  bool fallback = false;
  json::Value others = json::Value::object();
  json::Value properties = json::Value::object();
  std::vector<std::string> required;
  std::vector<std::string> descriptions;

  // Collects one part into the shared accumulators. False means the part is no object schema and
  // stops the walk; a property conflict only clears mergeable. A part without a type is accepted.
  auto walk = [&](const json::Value& part) {
    if (!part.is_object()) return false;
    const json::Value* type = json::find_member(part, "type");
    if (type != nullptr && upper_js_string(*type) != "OBJECT") return false;
    const json::Value* own_properties = json::find_member(part, "properties");
    if (own_properties != nullptr && !own_properties->is_object()) return false;
    for (const auto& [key, value] : js_ordered_entries(part)) {
      if (key == "required" || key == "properties" || key == "description") continue;
      // The first value seen stays, and since the base is walked first, its members win over those
      // of the branches.
      if (!others.contains(key)) others[key] = *value;
    }
    const json::Value& description = js_member(part, "description");
    if (description.is_string()) descriptions.push_back(description.get<std::string>());
    for (const auto& [name, subschema] : js_ordered_entries(js_member(part, "properties"))) {
      if (name == "__proto__") continue;
      auto known = properties.find(name);
      // Equal definitions may repeat. After a conflict the overwrite below does no harm, because
      // the collected properties are then discarded.
      if (known != properties.end() && !deep_equal(*known, *subschema)) mergeable = false;
      properties[name] = *subschema;
    }
    const json::Value& names = js_member(part, "required");
    if (names.is_array()) {
      for (const json::Value& name : names) {
        if (!name.is_string()) continue;
        const std::string& text = name.get_ref<const std::string&>();
        // Drops duplicates while keeping first-seen order: ["a","b"] and then ["b","c"] give a, b,
        // c.
        if (std::find(required.begin(), required.end(), text) == required.end()) {
          required.push_back(text);
        }
      }
    }
    return true;
  };

  // The base goes first so that its members take precedence and its description leads the joined
  // text.
  fallback = !walk(base);
  for (size_t i = 0; !fallback && i < all_of.size(); ++i) fallback = !walk(all_of[i]);

  if (!fallback && mergeable) {
    json::Value result = std::move(others);
    // Set after the collected members are moved in, so it replaces whatever spelling they held and
    // supplies a type when no part named one.
    result["type"] = "object";
    result["properties"] = std::move(properties);
    if (!required.empty()) result["required"] = required;
    if (!descriptions.empty()) {
      std::string joined;
      for (size_t i = 0; i < descriptions.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += descriptions[i];
      }
      result["description"] = joined;
    }
    return result;
  }

  notes.emplace_back(kAllOfNote);
  json::Value result = base;
  const json::Value& kept = js_member(base, "description");
  // The branch's members overwrite the base's below, the reverse of the full merge, so a non-empty
  // base description is set aside here and put back afterwards.
  json::Value kept_description = js_truthy(kept) ? kept : json::Value();
  if (!all_of.empty() && all_of[0].is_object()) {
    for (auto it = all_of[0].begin(); it != all_of[0].end(); ++it) result[it.key()] = it.value();
  }
  if (!kept_description.is_null()) result["description"] = std::move(kept_description);
  return result;
}

bool is_count_bound(const std::string& key) {
  return key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength" ||
         key == "minProperties" || key == "maxProperties";
}

// The description has to be copied like the others, because the notes are later appended to the
// one in the output.
bool is_copied(const std::string& key) {
  return key == "format" || key == "pattern" || key == "example" || key == "default" ||
         key == "title" || key == "description" || key == "nullable" || key == "propertyOrdering";
}

// Elements that are not objects pass through unchanged, and notes raised inside a branch stay in
// that branch's own description.
json::Value sanitize_all(const json::Value& list, bool bounds_as_notes) {
  json::Value out = json::Value::array();
  for (const json::Value& element : list) out.push_back(sanitize_schema(element, bounds_as_notes));
  return out;
}

// An exclusive bound of an integer schema as the inclusive bound beside it.
void exclusive_bound(const json::Value& merged, const std::string& key, const json::Value& value,
                     json::Value& out, Notes& notes) {
  bool lower = key == "exclusiveMinimum";
  bool integer = upper_js_string(js_member(merged, "type")) == "INTEGER";
  // Only an integer has a next value to step to; for any other type, or none, the bound survives
  // as a note.
  if (!integer || !value.is_number()) return note_value(notes, key, value);
  double v = value.get<double>();
  // Fractions round to the nearest integer inside the range: exclusiveMinimum 5 or 5.5 gives 6,
  // exclusiveMaximum 5 gives 4 and 5.5 gives 5.
  double bound = lower ? std::floor(v) + 1 : std::ceil(v) - 1;
  // Past the safe integer range a double can no longer tell neighbouring integers apart, so a step
  // of one would not be reliable.
  if (!std::isfinite(bound) || std::fabs(bound) > kMaxSafeInteger) {
    return note_value(notes, key, value);
  }
  const std::string inclusive = lower ? "minimum" : "maximum";
  // The sibling is read from the merged input, so the tighter bound wins even if it has not been
  // written yet: minimum 10 with exclusiveMinimum 5 yields max(10, 6) = 10.
  const json::Value& other = js_member(merged, inclusive);
  if (other.is_number()) {
    double m = other.get<double>();
    bound = lower ? std::max(m, bound) : std::min(m, bound);
  }
  out[inclusive] = js_number_to_json(bound);
}

}  // namespace

// Builds a new value and leaves the input alone. Anything but an object is returned as it is,
// which lets the recursive calls pass values unchecked. A key that matches no case below is
// dropped without a note.
json::Value sanitize_schema(const json::Value& schema, bool bounds_as_notes) {
  if (!schema.is_object()) return schema;
  Notes notes;
  json::Value merged = merge_all_of(schema, notes);

  // Gathered before the loop because required may come ahead of properties in member order.
  std::vector<std::string> names;
  for (const auto& [name, value] : js_ordered_entries(js_member(merged, "properties"))) {
    names.push_back(name);
  }
  auto is_property = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };

  json::Value out = json::Value::object();
  for (const auto& [key, entry] : js_ordered_entries(merged)) {
    const json::Value& value = *entry;
    if (key == "type") {
      if (value.is_string()) {
        out[key] = unicode_upper(value.get_ref<const std::string&>());
      } else if (value.is_array()) {
        // The first text entry other than "null" becomes the type, so ["null", "string"] gives
        // STRING; a list with only "null" sets none.
        for (const json::Value& element : value) {
          if (element.is_string() &&
              !text::ascii_iequals(element.get_ref<const std::string&>(), "null")) {
            out[key] = unicode_upper(element.get_ref<const std::string&>());
            break;
          }
        }
      } else {
        out[key] = value;
      }
    } else if (key == "enum") {
      if (!value.is_array()) {
        out[key] = value;
      } else if (std::all_of(value.begin(), value.end(),
                             [](const json::Value& e) { return e.is_string(); })) {
        // A text const writes its own one-element enum, so the list is skipped here; otherwise,
        // coming later, it would overwrite the narrower choice. An empty list counts as all text.
        if (!js_member(merged, "const").is_string()) out[key] = value;
      } else {
        // A list with any non-text element moves to the description whole, for example: Allowed
        // values: 1, 2.
        std::string listed;
        for (size_t i = 0; i < value.size(); ++i) {
          if (i > 0) listed += ", ";
          listed += js_stringify_ordered(value[i]);
        }
        notes.push_back("Allowed values: " + listed + ".");
      }
    } else if (key == "const") {
      if (value.is_string()) {
        out["enum"] = json::Value::array({value});
      } else {
        notes.push_back("Must be " + js_stringify_ordered(value) + ".");
      }
    } else if (is_copied(key)) {
      out[key] = value;
    } else if (is_count_bound(key)) {
      if (bounds_as_notes) {
        note_value(notes, key, value);
      } else {
        out[key] = value;
      }
    } else if (key == "minimum" || key == "maximum") {
      if (bounds_as_notes) {
        note_value(notes, key, value);
      } else if (value.is_number() && out.contains(key) && out[key].is_number()) {
        // A number already held here came from an exclusive bound earlier in the order. With
        // exclusiveMinimum 5 giving 6, a following minimum of 3 leaves 6.
        double held = out[key].get<double>();
        double given = value.get<double>();
        out[key] =
            js_number_to_json(key == "minimum" ? std::max(held, given) : std::min(held, given));
      } else {
        out[key] = value;
      }
    } else if (key == "exclusiveMinimum" || key == "exclusiveMaximum") {
      if (bounds_as_notes) {
        note_value(notes, key, value);
      } else {
        exclusive_bound(merged, key, value, out, notes);
      }
    } else if (key == "multipleOf") {
      note_value(notes, key, value);
    } else if (key == "required") {
      // With known properties, names outside them are removed and an emptied list is left out
      // altogether; without any, the list is copied as it stands.
      if (value.is_array() && !names.empty()) {
        json::Value kept = json::Value::array();
        for (const json::Value& name : value) {
          if (name.is_string() && is_property(name.get<std::string>())) kept.push_back(name);
        }
        if (!kept.empty()) out[key] = std::move(kept);
      } else {
        out[key] = value;
      }
    } else if (key == "properties") {
      if (value.is_object() || value.is_array()) {
        json::Value properties = json::Value::object();
        for (const auto& [name, subschema] : js_ordered_entries(value)) {
          if (name == "__proto__") continue;
          properties[name] = sanitize_schema(*subschema, bounds_as_notes);
        }
        out[key] = std::move(properties);
      } else {
        out[key] = value;
      }
    } else if (key == "items") {
      out[key] = value.is_object() ? sanitize_schema(value, bounds_as_notes) : value;
    } else if (key == "anyOf") {
      out[key] = value.is_array() ? sanitize_all(value, bounds_as_notes) : value;
    } else if (key == "oneOf") {
      if (!value.is_array()) continue;
      // The output has room for one union under anyOf. Testing the merged input rather than the
      // output makes an anyOf array win whichever of the two comes first.
      if (js_member(merged, "anyOf").is_array()) {
        notes.emplace_back("oneOf: additional union constraints omitted.");
      } else {
        out["anyOf"] = sanitize_all(value, bounds_as_notes);
      }
    }
  }

  // Notes follow existing text in brackets, as in "Size (minLength: 3, maxLength: 8)", and stand
  // alone when there is none.
  if (!notes.empty()) {
    std::string text;
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) text += ", ";
      text += notes[i];
    }
    const json::Value& description = js_member(out, "description");
    if (description.is_string() && !description.get_ref<const std::string&>().empty()) {
      out["description"] = description.get<std::string>() + " (" + text + ")";
    } else {
      out["description"] = text;
    }
  }
  // Waits until all members are written, since items may follow type. Text types are upper case by
  // now, so one spelling suffices; missing or null items become STRING, while an empty object is
  // kept.
  if (js_member(out, "type") == "ARRAY" && !js_truthy(js_member(out, "items"))) {
    out["items"] = json::Value{{"type", "STRING"}};
  }
  return out;
}

// The name is checked before the description, and both may be empty text. Without a parameters
// member the declaration has none either, while a null one is carried over as null.
Result<json::Value> tool_to_function_declaration(const json::Value& tool, bool bounds_as_notes) {
  const json::Value& name = js_member(tool, "name");
  if (!name.is_string()) return fail("Invalid Zeb context: tool.name must be a string");
  const json::Value& description = js_member(tool, "description");
  if (!description.is_string()) {
    return fail("Invalid Zeb context: tool.description must be a string");
  }
  json::Value declaration = json::Value::object();
  declaration["name"] = name;
  declaration["description"] = description;
  if (has(tool, "parameters")) {
    declaration["parameters"] = sanitize_schema(tool["parameters"], bounds_as_notes);
  }
  return declaration;
}

}  // namespace qel::providers::antigravity

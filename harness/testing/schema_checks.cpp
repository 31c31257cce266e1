// Structural checks of tool parameter schemas for the plug-in suites. Written
// by hand: the suites need only the small part of JSON Schema the plug-ins'
// schemas use, and a reason that names the argument that does not fit.
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/text/utf8.hpp"

namespace qel::harness::testing {
namespace {

using json::Value;

// Gathers all faults it meets, depth first, instead of stopping at the first. The path grows with
// the descent, so a property "name" inside the items of "files" is reported as
// arguments.files[].name.
void collect_faults(const Value& schema, const std::string& where,
                    std::vector<std::string>& faults) {
  if (!schema.is_object()) {
    faults.push_back(where + " is not a schema object");
    return;
  }
  if (const Value* listed = json::find_member(schema, "properties")) {
    const Value& properties = *listed;
    if (!properties.is_object()) {
      faults.push_back(where + ".properties is not an object");
      return;
    }
    for (const auto& [name, property] : properties.items()) {
      const std::string at = where + "." + name;
      const std::string* description = json::string_member(property, "description");
      if (description == nullptr || description->empty())
        faults.push_back(at + " has no description");
      collect_faults(property, at, faults);
    }
    if (const Value* required = json::find_member(schema, "required")) {
      // A required name that is not among the properties could never be described to a caller. The
      // string test comes first because get<std::string>() needs a string.
      for (const Value& name : *required) {
        if (!name.is_string() || !properties.contains(name.get<std::string>()))
          faults.push_back(where + " requires " + json::write(name) + ", which is not a property");
      }
    }
  }
  if (const Value* items = json::find_member(schema, "items"))
    collect_faults(*items, where + "[]", faults);
}

// A type name outside this list answers false, so a misspelt type shows up as a mismatch and does
// not pass unnoticed.
bool has_type(const Value& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

// Returns the first reason the value does not fit, or an empty string when it fits; recursive
// callers test for emptiness. For {"files":["a",3]} with string items, the walk goes through
// properties, then items, and yields "arguments.files[1] is not of type string". Keywords not
// handled here are ignored, and a schema that is not an object sets no limit.
std::string mismatch_at(const Value& schema, const Value& value, const std::string& where) {
  if (!schema.is_object()) return {};
  // The type is checked first, so a value of the wrong kind gets that reason and not one about its
  // range or members.
  if (const std::string* type = json::string_member(schema, "type");
      type != nullptr && !has_type(value, *type))
    return where + " is not of type " + *type;
  if (const Value* allowed = json::array_member(schema, "enum")) {
    bool found = false;
    for (const Value& option : *allowed) found = found || option == value;
    if (!found) return where + " is none of " + json::write(*allowed);
  }
  if (const Value* fixed = json::find_member(schema, "const"); fixed != nullptr && *fixed != value)
    return where + " is not " + json::write(*fixed);
  if (value.is_number()) {
    // Both bounds are inclusive: 1 fits a minimum of 1. The comparison is made in double, so
    // integers beyond 2^53 may be rounded first.
    const double number = value.get<double>();
    if (const Value* low = json::find_member(schema, "minimum");
        low != nullptr && number < low->get<double>())
      return where + " is below " + json::write(*low);
    if (const Value* high = json::find_member(schema, "maximum");
        high != nullptr && number > high->get<double>())
      return where + " is above " + json::write(*high);
  }
  // Length counts Unicode scalars, not bytes: a lone "é" takes two bytes in UTF-8 but is still
  // shorter than 2.
  if (auto least = json::unsigned_member(schema, "minLength");
      least && value.is_string() && text::scalar_count(value.get<std::string>()) < *least)
    return where + " is shorter than " + std::to_string(*least);
  if (value.is_array()) {
    if (auto least = json::unsigned_member(schema, "minItems"); least && value.size() < *least)
      return where + " has fewer than " + std::to_string(*least) + " items";
    if (const Value* items = json::find_member(schema, "items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        std::string why = mismatch_at(*items, value[i], where + "[" + std::to_string(i) + "]");
        if (!why.empty()) return why;
      }
    }
  }
  if (value.is_object()) {
    // Missing names are looked for before the members are compared, because the loop over
    // properties skips those the value lacks. An absent optional argument therefore passes.
    if (const Value* required = json::find_member(schema, "required")) {
      for (const Value& name : *required) {
        if (name.is_string() && !value.contains(name.get<std::string>()))
          return where + " lacks " + name.get<std::string>();
      }
    }
    if (const Value* properties = json::object_member(schema, "properties")) {
      for (const auto& [name, property] : properties->items()) {
        if (!value.contains(name)) continue;
        std::string why = mismatch_at(property, value[name], where + "." + name);
        if (!why.empty()) return why;
      }
    }
  }
  // Each part judges the same value, so the path is handed on unchanged and the first part that
  // fails gives the reason.
  if (const Value* all = json::find_member(schema, "allOf")) {
    for (const Value& part : *all) {
      std::string why = mismatch_at(part, value, where);
      if (!why.empty()) return why;
    }
  }
  // One fitting choice is enough. If none fits, the first choice's reason is quoted: 5 against
  // string or null ends in "(first: arguments.x is not of type string)" for an argument x. An
  // empty list of choices matches nothing.
  if (const Value* any = json::array_member(schema, "anyOf")) {
    bool matched = false;
    std::string first;
    for (const Value& part : *any) {
      std::string why = mismatch_at(part, value, where);
      matched = matched || why.empty();
      if (first.empty()) first = why;
    }
    if (!matched) return where + " matches no anyOf choice (first: " + first + ")";
  }
  // The condition's own reason is dropped, since failing it only means that "then" does not apply.
  // This check returns directly, so a new check placed after it would be skipped whenever the
  // condition holds.
  if (const Value* condition = json::find_member(schema, "if")) {
    const Value* then = json::find_member(schema, "then");
    if (then != nullptr && mismatch_at(*condition, value, where).empty())
      return mismatch_at(*then, value, where);
  }
  return {};
}

}  // namespace

// An empty list means no fault was found. Text that does not parse, or a top level of another
// type, gives a single reason, because walking the properties would then make no sense.
std::vector<std::string> schema_faults(const std::string& parameters) {
  auto parsed = json::parse(parameters);
  if (!parsed) return {"the schema is not JSON: " + parsed.error()};
  if (json::string_member_or(*parsed, "type", "") != "object")
    return {"the schema is not an object schema of type \"object\""};
  std::vector<std::string> faults;
  collect_faults(*parsed, "arguments", faults);
  return faults;
}

// The root is called "arguments" as in schema_faults, so both kinds of message name an argument by
// the same path.
std::string schema_mismatch(const json::Value& schema, const json::Value& arguments) {
  return mismatch_at(schema, arguments, "arguments");
}

}  // namespace qel::harness::testing

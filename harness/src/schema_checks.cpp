// Structural checks of tool parameter schemas for the plug-in suites. Written
// by hand: the suites need only the small part of JSON Schema the plug-ins'
// schemas use, and a reason that names the argument that does not fit.
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/text/utf8.hpp"

namespace qel::harness::testing {
namespace {

using json::Value;

// Appends every fault it meets instead of stopping at the first. The path grows with the descent:
// an array property edits whose items have a property path is reported as arguments.edits[].path.
void collect_faults(const Value& schema, const std::string& where,
                    std::vector<std::string>& faults) {
  if (!schema.is_object()) {
    faults.push_back(where + " is not a schema object");
    return;
  }
  if (schema.contains("properties")) {
    const Value& properties = schema["properties"];
    if (!properties.is_object()) {
      faults.push_back(where + ".properties is not an object");
      return;
    }
    for (const auto& [name, property] : properties.items()) {
      const std::string at = where + "." + name;
      const auto description = property.is_object() ? property.find("description") : property.end();
      // The object test comes first, so that description is read only where it can exist. A
      // property that is no object yields two faults: this one, and another from the recursive
      // call.
      if (!property.is_object() || description == property.end() || !description->is_string() ||
          description->get<std::string>().empty())
        faults.push_back(at + " has no description");
      collect_faults(property, at, faults);
    }
    if (schema.contains("required")) {
      for (const Value& name : schema["required"]) {
        if (!name.is_string() || !properties.contains(name.get<std::string>()))
          faults.push_back(where + " requires " + name.dump() + ", which is not a property");
      }
    }
  }
  if (schema.contains("items")) collect_faults(schema["items"], where + "[]", faults);
}

bool has_type(const Value& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  // An unknown type name fits no value, so a misspelt type shows up as a mismatch.
  return false;
}

// Returns an empty text when the value fits, otherwise the reason for the first mismatch in the
// order of the checks below. The recursive calls extend where, so a reason names the innermost
// place, such as arguments.tags[2].
std::string mismatch_at(const Value& schema, const Value& value, const std::string& where) {
  if (!schema.is_object()) return {};
  // The type is tested before the other keywords, so a value of the wrong kind is reported as such
  // and not by a later, less telling check. A type that is not a single name is passed over.
  if (auto type = schema.find("type");
      type != schema.end() && type->is_string() && !has_type(value, type->get<std::string>()))
    return where + " is not of type " + type->get<std::string>();
  if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
    bool found = false;
    for (const Value& option : *allowed) found = found || option == value;
    if (!found) return where + " is none of " + allowed->dump();
  }
  if (auto fixed = schema.find("const"); fixed != schema.end() && *fixed != value)
    return where + " is not " + fixed->dump();
  if (value.is_number()) {
    const double number = value.get<double>();
    // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is reported as
    // below 1.
    if (auto low = schema.find("minimum"); low != schema.end() && number < low->get<double>())
      return where + " is below " + low->dump();
    if (auto high = schema.find("maximum"); high != schema.end() && number > high->get<double>())
      return where + " is above " + high->dump();
  }
  // Length is counted in Unicode scalar values, not bytes: "né" takes three bytes in UTF-8 but
  // counts 2, so it fails a minLength of 3.
  if (auto least = schema.find("minLength");
      least != schema.end() && value.is_string() &&
      text::scalar_count(value.get<std::string>()) < least->get<size_t>())
    return where + " is shorter than " + least->dump();
  if (value.is_array()) {
    if (auto least = schema.find("minItems");
        least != schema.end() && value.size() < least->get<size_t>())
      return where + " has fewer than " + least->dump() + " items";
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        std::string why = mismatch_at(*items, value[i], where + "[" + std::to_string(i) + "]");
        if (!why.empty()) return why;
      }
    }
  }
  if (value.is_object()) {
    if (auto required = schema.find("required"); required != schema.end()) {
      for (const Value& name : *required) {
        if (name.is_string() && !value.contains(name.get<std::string>()))
          return where + " lacks " + name.get<std::string>();
      }
    }
    if (auto properties = schema.find("properties");
        properties != schema.end() && properties->is_object()) {
      for (const auto& [name, property] : properties->items()) {
        // An absent property is no mismatch here; only required can demand it.
        if (!value.contains(name)) continue;
        std::string why = mismatch_at(property, value[name], where + "." + name);
        if (!why.empty()) return why;
      }
    }
  }
  // The parts are checked against the same value under the same path, so a reason from a part
  // reads like one from the schema itself.
  if (auto all = schema.find("allOf"); all != schema.end()) {
    for (const Value& part : *all) {
      std::string why = mismatch_at(part, value, where);
      if (!why.empty()) return why;
    }
  }
  if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
    bool matched = false;
    std::string first;
    for (const Value& part : *any) {
      std::string why = mismatch_at(part, value, where);
      matched = matched || why.empty();
      // Only the first choice's reason is kept, to give the final message one concrete cause; it
      // is dropped when another choice matches.
      if (first.empty()) first = why;
    }
    if (!matched) return where + " matches no anyOf choice (first: " + first + ")";
  }
  // The condition's own mismatch is never reported; it only decides whether then applies. A
  // condition that merely lists a property under properties also holds for an object without that
  // property, so then applies there too.
  if (auto condition = schema.find("if"); condition != schema.end()) {
    auto then = schema.find("then");
    if (then != schema.end() && mismatch_at(*condition, value, where).empty())
      return mismatch_at(*then, value, where);
  }
  return {};
}

}  // namespace

// An empty list means no faults. Text that is not JSON, or a root whose type is not "object", ends
// the check with a single fault, because the walk needs an object schema to start from.
std::vector<std::string> schema_faults(const std::string& parameters) {
  auto parsed = json::parse(parameters);
  if (!parsed) return {"the schema is not JSON: " + parsed.error()};
  if (!parsed->is_object() || parsed->value("type", Value()) != "object")
    return {"the schema is not an object schema of type \"object\""};
  std::vector<std::string> faults;
  collect_faults(*parsed, "arguments", faults);
  return faults;
}

// The root path is "arguments", as in schema_faults, so both name a place in the same way.
std::string schema_mismatch(const json::Value& schema, const json::Value& arguments) {
  return mismatch_at(schema, arguments, "arguments");
}

}  // namespace qel::harness::testing

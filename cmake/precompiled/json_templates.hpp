#pragma once
// Part of every precompiled header of the tree, never called: the uses of
// the JSON value type that nearly every source makes alike. A header is
// precompiled with its templates instantiated, so each source then finds
// these instantiations made instead of making them again.
#include <string>
#include <utility>

#include "qel/json/json.hpp"

namespace qel::precompiled {

inline void json_templates(json::Value& value, const std::string& text) {
  json::Value object = {{"text", text}, {"number", 1}, {"count", 2u}, {"flag", true},
                        {"none", nullptr}, {"real", 0.5}, {"literal", "x"}};
  json::Value array = json::Value::array({1, "x"});
  json::Value empty = json::Value::object();
  (void)(object == array);
  (void)(object != array);
  (void)(object == "x");
  (void)(object == 1);
  value = object;
  value = std::move(array);
  value["key"] = text;
  value.push_back(empty);
  value.emplace_back(1);
  (void)value.at("key");
  (void)value.contains("key");
  (void)value.find("key");
  (void)value.size();
  (void)value.empty();
  (void)value.dump();
  (void)value.get<std::string>();
  (void)value.value("key", text);
  for (auto& item : value.items()) (void)item;
  for (auto& item : value) (void)item;
}

}  // namespace qel::precompiled

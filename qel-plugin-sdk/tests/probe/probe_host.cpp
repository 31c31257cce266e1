#include "probe.hpp"
#include "qel/json/member.hpp"
#include "qel/json/value.hpp"

namespace qel::probe {

ProbeHost& probe_host() {
  static auto* host = new ProbeHost;
  return *host;
}

json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::string string_arg(const json::Value& arguments, const char* key) {
  const json::Value* found = json::find_member(arguments, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace qel::probe

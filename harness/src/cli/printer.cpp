#include "cli/printer.hpp"

#include <cstdio>

namespace qel::harness::cli {

Value json_or_text(const std::string& text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : Value(text);
}

void Printer::line(const Value& object) const {
  const std::string text = json::write(object) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Printer::registrations() const {
  for (const Registration& r : host_.registrations()) {
    Value out{{"kind", r.kind}};
    if (r.kind == "subscribe") {
      out["eventKind"] = r.event_kind;
    } else if (r.kind != "prompt_hook") {
      out["name"] = r.name;
      out["description"] = r.description;
      if (r.kind == "tool") out["parameters"] = r.parameters;
    }
    if (r.status != 0) out["status"] = r.status;
    line(out);
  }
}

void Printer::new_actions() {
  const std::vector<ActionRecord> actions = host_.actions();
  for (; actions_printed_ < actions.size(); ++actions_printed_) {
    const ActionRecord& a = actions[actions_printed_];
    line(Value{{"action",
                {{"code", a.action},
                 {"request", json_or_text(a.request)},
                 {"status", a.status},
                 {"reply", json_or_text(a.reply)}}}});
  }
}

bool Printer::breaches() const {
  const std::vector<std::string> found = host_.breaches();
  for (const std::string& breach : found) line(Value{{"breach", breach}});
  return !found.empty();
}

}  // namespace qel::harness::cli

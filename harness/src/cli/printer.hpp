#pragma once
// JSON lines on standard output, one object per line.
#include <cstddef>
#include <string>

#include "qel/harness/host.hpp"

namespace qel::harness::cli {

class Printer {
 public:
  explicit Printer(const Host& host) : host_(host) {}

  void line(const Value& object) const;
  void registrations() const;
  // The runtime actions served since the last call.
  void new_actions();
  // Every breach; the answer says whether there was any.
  bool breaches() const;

 private:
  const Host& host_;
  size_t actions_printed_ = 0;
};

// A text that holds JSON as that JSON, any other text as a string.
Value json_or_text(const std::string& text);

}  // namespace qel::harness::cli

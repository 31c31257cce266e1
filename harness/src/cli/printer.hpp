#pragma once
// What qel-harness shows of a run: the script's JSON lines on standard
// output (polls that brought nothing only with --verbose), or with --text just
// the tool result or the streamed answer; one line on standard error for each
// error and for each step that did not do what it asked.
#include <cstdint>
#include <set>
#include <string>

#include "cli/options.hpp"
#include "qel/json/json.hpp"

namespace qel::harness::cli {

class Printer {
 public:
  explicit Printer(const Options& options);

  // One line of the run; called for one line at a time.
  void line(const json::Value& line);
  // Ends a streamed answer of text mode.
  void finish();

  // A step did not do what it asked, or could not run (the reason was printed).
  bool failed() const { return failed_; }
  // Prints one error line and counts it as a failure.
  void failure(const std::string& why);

 private:
  void write_json(const json::Value& line);
  void write_text(const std::string& text);
  void judge(const json::Value& line);
  void stream_text(const json::Value& event);

  const bool verbose_;
  const bool text_;
  bool failed_ = false;
  bool answer_open_ = false;         // text mode: a line of the answer was started and not ended
  int64_t block_ = -1;               // text mode: the content block whose deltas are being printed
  std::set<std::string> cancelled_;  // background calls a cancel step named
};

}  // namespace qel::harness::cli

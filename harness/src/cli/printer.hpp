#pragma once
// What qel-harness shows of a run: the script's JSON lines on standard
// output (polls that brought nothing new only with --verbose), or with --text
// just the tool result, the command's reply or the streamed answer; one line
// on standard error for each error and for each step that did not do what it
// asked (with --text, a tool's failure text as the tool wrote it).
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "cli/options.hpp"
#include "qel/json/json.hpp"

namespace qel::harness::cli {

class Printer {
 public:
  // `tool_program_empty`: the run's ToolProgram has no plug-ins or tools to
  // offer; `table_abis`: the ABI version of the table each plug-in is given
  // (4 when it is not named).
  Printer(const Options& options, bool tool_program_empty,
          std::map<std::string, uint32_t> table_abis = {});

  // One line of the run; called for one line at a time.
  void line(const json::Value& line);
  // Ends a streamed answer of text mode.
  void finish();

  // A step did not do what it asked, or could not run (the reason was printed).
  bool failed() const { return failed_; }
  // A runtime action reached ToolProgram.
  bool tool_program_asked() const { return tool_program_asked_; }
  // Prints one error line and counts it as a failure; `as_written` keeps the
  // line breaks of `why`.
  void failure(const std::string& why, bool as_written = false);

 private:
  bool hidden(const std::string& kind, const json::Value& line) const;
  void tool_failure(const json::Value& line, const std::string& how, const std::string& text);
  void write_json(const json::Value& line);
  void write_text(const std::string& text);
  void judge(const json::Value& line);
  void stream_text(const json::Value& event);
  void stream_end(const json::Value& message);

  const bool verbose_;
  const bool text_;
  const bool one_step_;  // a verb other than run: its step needs no number
  const bool tool_program_empty_;
  const std::map<std::string, uint32_t> table_abis_;
  bool tool_program_asked_ = false;  // a runtime action reached ToolProgram
  bool failed_ = false;
  bool answer_open_ = false;         // text mode: a line of the answer was started and not ended
  int64_t block_ = -1;               // text mode: the content block whose deltas are being printed
  std::set<std::string> cancelled_;  // background calls a cancel step named
  std::map<int64_t, std::string> shown_;  // text mode: what the deltas printed, per block
};

}  // namespace qel::harness::cli

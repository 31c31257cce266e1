#pragma once
// The gtest fixture every plug-in suite derives from, and the small helpers
// those suites share (environment, standard error, temporary directories,
// private plug-in copies). Link the target qel_harness_fixture.
//
//   class TodoTest : public qel::harness::testing::PluginTest {
//    protected:
//     void SetUp() override { load_plugin(QEL_TODO_PATH); }
//   };
//
// Tear-down fails the test when the harness saw an ownership breach in the
// fixture's host (or in a host handed to expect_no_breach), or a call
// through the table of a host that was already gone. A suite that overrides
// TearDown calls PluginTest::TearDown() from it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace qel::harness::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope and
// restores the earlier value, or its absence, at the end of it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Everything written to file descriptor 2 while it lives (or until text()),
// kept in an unlinked temporary file, so a large amount never blocks the writer.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Stops the capture (standard error is itself again) and returns what was written.
  std::string text();

 private:
  void restore();
  int file_ = -1;
  int saved_ = -1;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope. `prefix` names it for a reader
// of /tmp.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` as the whole file, making its parent directories first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A private copy of a plug-in: loading it is a fresh dlopen, so the
// plug-in's process-wide state starts anew. The copy is removed once it is
// loaded (or at the end of the scope); the loaded library stays mapped.
class PluginCopy {
 public:
  explicit PluginCopy(const std::string& plugin_path);
  ~PluginCopy();
  PluginCopy(const PluginCopy&) = delete;
  PluginCopy& operator=(const PluginCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One host an entry is loaded into and the result the entry must give there.
struct EntryCase {
  std::string what;  // names the case in a failure
  HostOptions options;
  TableOptions table;
  uint32_t expected = 0;
};

// The refusals every entry that registers tools gives before it registers
// anything: a null table (2), ABI version 3 (1), a table too small for
// register_tool (3), a null register_tool slot (1), and the host refusing
// the first tool with `refusal` (that code).
std::vector<EntryCase> tool_entry_cases(uint32_t refusal);

// Checks of a tool's parameter schema by its structure. Its exact text is
// pinned by the package's golden listing (tests/golden/list.txt); these say
// whether the schema means what a caller needs.
//
// What is wrong with `parameters` as a tool's schema, one text per fault:
// it must parse as a JSON object of type "object", every property at any
// depth (under "properties", and through "items") must have a non-empty
// "description", and each name a "required" list gives beside "properties"
// must be one of them. Empty when nothing is.
std::vector<std::string> schema_faults(const std::string& parameters);

// Why `arguments` do not satisfy `schema`, or an empty text when they do.
// Knows the keywords the plug-ins' schemas use: type, enum, const,
// required, properties, items, minimum, maximum, minLength, minItems,
// allOf, anyOf and if/then; others ("pattern", "default", ...) are not
// checked.
std::string schema_mismatch(const json::Value& schema, const json::Value& arguments);

// A tool call's answer as a host reads it. A completed call (status 1)
// answers the result envelope {"content":[{"type":"text","text":...}],
// "details":...}, and so does a running call (status 0) that shows a
// partial result: `result` holds it parsed, `content` its first item's text
// (empty when that item is not text) and `details` its details (null when
// it has none). Otherwise those stay empty and `text` is the whole answer
// (for status 2, the error).
struct ToolReply {
  uint32_t status = 0;
  std::string text;     // the answer's text, byte for byte
  json::Value result;   // the envelope
  std::string content;  // the first content item's text
  json::Value details;  // the details, or null
  size_t polls = 0;     // how many polls a whole call took
};

// Reads one answer. A text of status 1, or a non-empty one of status 0,
// that is not an object with a "content" list is a test failure.
ToolReply tool_reply(uint32_t status, const std::string& text);
ToolReply tool_reply(const PollOutcome& poll);
ToolReply tool_reply(const ToolOutcome& outcome);
// The same; a call the harness could not make is a test failure and reads
// as status 0 with the harness's error as `text`.
ToolReply tool_reply(const Result<ToolOutcome>& outcome);

class PluginTest : public ::testing::Test {
 public:
  static constexpr uint32_t kLoadFailed = 0xffffffffu;

 protected:
  PluginTest();

  void TearDown() override;

  // Replaces the fixture's host with a new one; an earlier host is checked
  // for breaches first.
  Host& make_host(HostOptions options = {});
  // Loads the plug-in into the fixture's host (made with default options
  // when there is none yet) and returns its entry's result; a load that
  // fails is a test failure and answers kLoadFailed. `fresh_copy` loads a
  // private copy of the file (PluginCopy).
  uint32_t load_plugin(const std::string& path, const TableOptions& table = {},
                       bool fresh_copy = false);

  // A host the test keeps itself: fails the test when it saw a breach.
  static void expect_no_breach(const Host& host);

  // Loads `path` once per case, each time into a new fixture host, and
  // expects the case's entry result, no runtime action and no breach; then
  // `also` (when given) checks more of that host.
  void expect_entry_results(const std::string& path, const std::vector<EntryCase>& cases,
                            const std::function<void(const EntryCase&, const Host&)>& also = {});

  std::unique_ptr<Host> host_;

 private:
  size_t late_calls_before_ = 0;
};

}  // namespace qel::harness::testing

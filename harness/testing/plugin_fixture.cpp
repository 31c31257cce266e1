/*
 * Gives plug-in tests their scoped resources and a fixture that loads plug-ins into a host and
 * checks what they leave behind. The small classes change process state or make files in their
 * constructors and undo it in their destructors. The fixture holds one host at a time: load_plugin
 * makes one if needed, make_host replaces it, and the breaches of each are checked before it is
 * replaced or at TearDown. The tool_reply overloads all end in the one that parses the result
 * text.
 */
#include "qel/harness/plugin_fixture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "qel/json/member.hpp"

namespace qel::harness::testing {

namespace fs = std::filesystem;

// The old value is copied because setenv may invalidate the pointer getenv returned. No value
// means the variable is unset for the scope, which differs from setting it to an empty string.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // A variable that did not exist before is removed again, not left empty. Nested scopes for one
  // name restore properly only when they end in reverse order.
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

StderrCapture::StderrCapture() {
  std::string pattern = (fs::temp_directory_path() / "qel-stderr-XXXXXX").string();
  // mkostemp writes the chosen name into pattern. The file is unlinked at once and lives on
  // through its descriptor, so nothing stays on disk if the test crashes.
  file_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (file_ < 0) return;
  ::unlink(pattern.c_str());
  // Text buffered before the switch must go to the old stderr, not into the capture.
  std::fflush(stderr);
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  // Captured text still in the buffer must reach the file before descriptor 2 points back at the
  // old stderr.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  // Marks the capture as ended, so the destructor can call restore() again after text() has done
  // so without closing the descriptor twice.
  saved_ = -1;
}

// Reading ends the capture: later writes to stderr go to the old place. Repeated calls return the
// same text.
std::string StderrCapture::text() {
  restore();
  std::string out;
  if (file_ < 0) return out;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread takes its own offset, so the file position, which the writes through stderr left at
    // the end, needs no rewinding.
    const ssize_t got = ::pread(file_, buffer, sizeof buffer, at);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  return out;
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  // The expectation records a failure but does not stop the test, so path_ may be empty from here
  // on; the destructor then removes nothing.
  EXPECT_FALSE(path_.empty()) << "cannot make a temporary directory from " << pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, just like an empty file. process_stat
// relies on this for a pid that has already gone.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

PluginCopy::PluginCopy(const std::string& plugin_path) {
  static std::atomic<int> copies{0};
  const fs::path original(plugin_path);
  // The process id keeps parallel test processes apart and the counter keeps copies within one
  // process apart. For "demo.so" in process 812 the second copy is "demo-812-1.so".
  const fs::path copy = fs::temp_directory_path() /
                        (original.stem().string() + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(copies.fetch_add(1)) + original.extension().string());
  std::error_code error;
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "cannot copy " << plugin_path << ": " << error.message();
  path_ = copy.string();
}

PluginCopy::~PluginCopy() {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

// The refusal status serves twice: the host answers the first registration with it, and the
// plug-in's entry is expected to pass the same value on.
std::vector<EntryCase> tool_entry_cases(uint32_t refusal) {
  std::vector<EntryCase> cases(5);
  cases[0].what = "null table";
  cases[0].table.null_table = true;
  cases[0].expected = 2;
  cases[1].what = "version 3";
  cases[1].options.abi_version = 3;
  cases[1].expected = 1;
  cases[2].what = "143 bytes";
  cases[2].options.table_size = 143;
  cases[2].expected = 3;
  cases[3].what = "no register_tool";
  cases[3].options.null_slots = {"register_tool"};
  cases[3].expected = 1;
  cases[4].what = "host refuses the first tool";
  cases[4].options.registration_status = {{"register_tool#1", refusal}};
  cases[4].expected = refusal;
  return cases;
}

ToolReply tool_reply(uint32_t status, const std::string& text) {
  ToolReply reply;
  reply.status = status;
  reply.text = text;
  // Only a non-empty text with status 0 or 1 has to be a JSON result; any other reply keeps its
  // raw text and empty parsed fields. A text of {"content":[{"text":"hi"}],"details":{"n":1}}
  // gives content "hi" and details {"n":1}. Only the first content entry is read.
  if (status > 1 || text.empty()) return reply;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << "the result is not a JSON object: " << text;
    return reply;
  }
  reply.result = std::move(*parsed);
  const json::Value* content = json::array_member(reply.result, "content");
  if (content == nullptr) {
    ADD_FAILURE() << "the result has no content list: " << text;
  } else if (!content->empty()) {
    reply.content = json::string_member_or((*content)[0], "text", "");
  }
  if (const json::Value* details = json::find_member(reply.result, "details")) {
    reply.details = *details;
  }
  return reply;
}

ToolReply tool_reply(const PollOutcome& poll) {
  return tool_reply(poll.status, poll.text);
}

ToolReply tool_reply(const ToolOutcome& outcome) {
  ToolReply reply = tool_reply(outcome.status, outcome.text);
  reply.polls = outcome.polls.size();
  return reply;
}

// A call that could not be made fails the test here, and its error is put in the text so that
// later expectations show it.
ToolReply tool_reply(const Result<ToolOutcome>& outcome) {
  if (outcome.ok()) return tool_reply(*outcome);
  ADD_FAILURE() << "the call was not made: " << outcome.error();
  ToolReply reply;
  reply.text = outcome.error();
  return reply;
}

// The list of late calls can already hold entries from earlier tests. Remembering its length lets
// TearDown blame this test only for what was added: with 2 before and 3 after, only the third is
// reported.
PluginTest::PluginTest() : late_calls_before_(late_calls().size()) {}

void PluginTest::expect_no_breach(const Host& host) {
  const std::vector<std::string> breaches = host.breaches();
  EXPECT_TRUE(breaches.empty()) << "ownership breaches: " << ::testing::PrintToString(breaches);
}

void PluginTest::TearDown() {
  if (host_) expect_no_breach(*host_);
  const std::vector<std::string> late = late_calls();
  if (late.size() > late_calls_before_) {
    const std::vector<std::string> fresh(late.begin() + static_cast<long>(late_calls_before_),
                                         late.end());
    ADD_FAILURE() << "calls through the table of a host that was gone: "
                  << ::testing::PrintToString(fresh);
  }
}

void PluginTest::expect_entry_results(
    const std::string& path, const std::vector<EntryCase>& cases,
    const std::function<void(const EntryCase&, const Host&)>& also) {
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The host must be made before the load, since load_plugin would otherwise use the one left by
    // the previous case.
    const Host& host = make_host(c.options);
    EXPECT_EQ(load_plugin(path, c.table), c.expected);
    EXPECT_TRUE(host.actions().empty());
    expect_no_breach(host);
    if (also) also(c, host);
  }
}

Host& PluginTest::make_host(HostOptions options) {
  // TearDown sees only the last host, so the outgoing one is checked now. References to it that
  // make_host returned earlier are dangling after the replacement.
  if (host_) expect_no_breach(*host_);
  host_ = std::make_unique<Host>(std::move(options));
  return *host_;
}

uint32_t PluginTest::load_plugin(const std::string& path, const TableOptions& table,
                                 bool fresh_copy) {
  if (!host_) make_host();
  // The copy has to outlive the load call; its file is removed when this function returns, whether
  // or not the load succeeded.
  std::optional<PluginCopy> copy;
  if (fresh_copy) copy.emplace(path);
  auto loaded = host_->load(copy ? copy->path() : path, table);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return loaded.ok() ? *loaded : kLoadFailed;
}

}  // namespace qel::harness::testing

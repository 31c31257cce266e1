/*
 * Gives each test a scratch directory and a host with the edit plug-in loaded, so a test can write
 * files, send tool arguments and read the bytes back. The edit helper builds the argument object
 * and passes it to call, which runs the tool with the scratch directory as its working directory.
 */
#pragma once
// A temporary directory with real files and one stand-in host that has the
// edit plug-in loaded through its real entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::edit::testing {

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a content
// mismatch.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written before the
// tool runs.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qel-edit-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using harness::testing::ToolReply;

class EditPluginTest : public harness::testing::PluginTest {
 protected:
  void SetUp() override { ASSERT_EQ(load_plugin(QEL_EDIT_DIAGNOSTICS_PATH), 0u); }

  ToolReply call(const json::Value& arguments) {
    harness::CallContext context;
    context.cwd = dir_.path();
    return harness::testing::tool_reply(host_->call_tool("edit", arguments, context));
  }

  ToolReply edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                 bool replace_all = false) {
    json::Value item = {{"oldText", old_text}, {"newText", new_text}};
    // Left out when false, so ordinary calls exercise the tool's own default.
    if (replace_all) item["replaceAll"] = true;
    return call({{"path", path}, {"edits", json::Value::array({item})}});
  }

  TempDir dir_;
};

}  // namespace qel::edit::testing

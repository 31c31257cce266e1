#pragma once
// One MCP exchange with the program's server over its standard streams:
// initialize, initialized, one tools/call, each a JSON text on one line.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/value.hpp"
#include "qel/mcp/channel.hpp"
#include "qel/platform/fd.hpp"
#include "qel/platform/thread.hpp"
#include "qel/result.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "result_text.hpp"

namespace qel::codegraph {

using Clock = std::chrono::steady_clock;

// One line of the server's standard output (line feed and a carriage
// return before it removed), or why its reading stopped early.
struct ServerLine {
  std::string text;
  std::optional<std::string> failure;
};
using LineReceiver = mcp::Receiver<ServerLine>;

inline constexpr int kSessionSeconds = 20;

// The two threads that read the server's standard output (into lines of at
// most 16 MiB) and standard error (read to its end, its first 16384 bytes
// kept, and only when they are valid UTF-8: a server must never block or
// die on a full error pipe). Both end at the end of their stream; join()
// waits for them.
class ServerReaders {
 public:
  ServerReaders(platform::UniqueFd stdout_pipe, platform::UniqueFd stderr_pipe);
  ~ServerReaders();
  ServerReaders(const ServerReaders&) = delete;
  ServerReaders& operator=(const ServerReaders&) = delete;

  LineReceiver& lines() { return lines_; }
  StderrCapture& capture() { return *capture_; }
  void join();

 private:
  LineReceiver lines_;
  std::shared_ptr<StderrCapture> capture_;
  platform::Thread stdout_reader_;
  platform::Thread stderr_reader_;
};

struct SessionInput {
  std::string_view project_dir;
  platform::NativeFd server_stdin;
  LineReceiver* lines;
  Clock::time_point deadline;
  const sdk::CancelFlag* cancel;
  std::string_view tool_name;
  const json::Value* arguments;
};

// The result text of the tool call, or the exchange's failure text.
Result<std::string> codegraph_mcp_session(const SessionInput& input);

// "file:///" and the directory without its leading slashes.
std::string project_uri(std::string_view project_dir);
// The directory's last component; "project" when it has none.
std::string project_folder_name(std::string_view project_dir);

}  // namespace qel::codegraph

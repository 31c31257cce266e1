#pragma once
// The stdio transport: one server child in its own process group, one JSON
// message per line on its standard input and output, the newest 8192 bytes
// of its standard error kept for error texts.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/mcp/channel.hpp"
#include "qel/mcp/transport.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/thread.hpp"

namespace qel::mcp {

struct StdioServerSpec {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // applied in name order
  std::optional<std::string> cwd;
};

using NotificationSink = Sender<Value>;

// What the notifications waiting in a sink may cost together, in bytes of
// their parsed trees (the sink's queue budget). Ordinary notifications take
// a few hundred bytes each; one that alone would cost more is dropped unread.
inline constexpr size_t kNotificationBudget = size_t{4} << 20;

class StdioConnection final : public Transport {
 public:
  struct Shared;
  ~StdioConnection() override;

  Result<Response> request(const Request& request, const CancelFlags& cancel) override;
  Status notify(const Notification& notification, const CancelFlags& cancel) override;
  void set_timeout(uint64_t seconds) override;
  bool is_http() const override { return false; }
  void close() override;

  // The process id of the server (its group), 0 once closed.
  int64_t pid() const { return pid_; }

  struct WriteCommand {
    std::string line;
    Sender<std::optional<std::string>> reply;  // nullopt: written
  };
  struct Incoming {
    bool is_error = false;
    std::string text;  // the line as read, or the error
    // Where the result lies in `text`, when the line is the awaited answer
    // and its envelope passed the response checks; size 0 leaves the line
    // to the tree.
    size_t result_from = 0;
    size_t result_size = 0;
  };

 private:
  friend Result<std::unique_ptr<StdioConnection>> start_stdio_server(
      const StdioServerSpec& spec, std::optional<NotificationSink> sink);
  StdioConnection() = default;
  Status send_message(const Value& message, const RequestControl& control);
  Error closed_with_tail(std::string text);

  platform::Child child_;
  int64_t pid_ = 0;
  std::optional<Sender<WriteCommand>> writer_;
  std::optional<Receiver<Incoming>> incoming_;
  std::vector<platform::Thread> threads_;
  std::shared_ptr<Shared> tail_;
  uint64_t timeout_ = 60;
};

Result<std::unique_ptr<StdioConnection>> start_stdio_server(const StdioServerSpec& spec,
                                                            std::optional<NotificationSink> sink);

}  // namespace qel::mcp

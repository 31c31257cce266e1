#pragma once
// The worker's side of the engine server (program/engine_server.hpp): one
// per host process, started through the platform layer at the first run
// and again after it died, which forks each run's engine process.
#include <chrono>
#include <optional>

#include "qel/platform/fd.hpp"
#include "qel/result.hpp"
#include "qel/sdk/handle_registry.hpp"

namespace qel::codemode {

// One run's engine process, seen through its two sockets. Move-only; used
// from the run's worker thread.
class EngineRun {
 public:
  EngineRun() = default;
  EngineRun(platform::UniqueFd channel, platform::UniqueFd status)
      : channel_(std::move(channel)), status_(std::move(status)) {}
  ~EngineRun() { close(); }
  EngineRun(EngineRun&&) = default;
  EngineRun& operator=(EngineRun&&) = default;

  // The run's frames go both ways here (wire/frames.hpp).
  platform::NativeFd channel() const noexcept { return channel_.get(); }

  // Waits at most `limit` for the process's end: its exit code, or 128 +
  // the signal that ended it; nullopt while it runs. Error: the server is
  // gone, so the end cannot be known.
  [[nodiscard]] Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Kills the process and waits (at most a second) until it is gone.
  void kill() noexcept;
  // Has the server kill the process, without waiting for its end: for a
  // process whose run is over, which may well have ended already.
  void send_kill() noexcept;
  // Lets go of the run: the server kills a process still there.
  void close() noexcept;

 private:
  platform::UniqueFd channel_;
  platform::UniqueFd status_;
  std::optional<Result<std::optional<int>>> end_;
};

// The server's waiting engine process, for a new run; the run's start
// frame sets its CPU limit. A server found dead is started again once,
// before the run's script was sent anywhere. None once `until` has passed or
// `cancel` is set first. Error: the system's message.
//
// Any number of workers ask at once: the server's answers are alike, so a
// worker takes whichever comes, and no lock is held while one waits. A copy
// of the host made by fork without exec starts a server of its own.
[[nodiscard]] Result<std::optional<EngineRun>> start_engine_run(
    std::chrono::steady_clock::time_point until, const sdk::CancelFlag& cancel);

}  // namespace qel::codemode

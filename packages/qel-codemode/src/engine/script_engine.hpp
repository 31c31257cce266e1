#pragma once
// The engine of one execution: runtime with the budgeted heap, stack limit
// and interrupt handler; a context without regular expressions; the natives
// bound to the execution state; the bootstrap and the program body.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/execution_state.hpp"
#include "heap_budget.hpp"
#include "host_calls.hpp"

namespace qel::codemode {

inline constexpr size_t kEngineStackBytes = 262144;

// The bootstrap compiled to the engine's bytecode, which only an engine of
// the same build can load; empty when it does not compile.
std::vector<uint8_t> compile_bootstrap();
// Bytecode that compile_bootstrap made ahead of time (in a program of the
// same build), for every run of this process to load.
void use_compiled_bootstrap(std::span<const uint8_t> bytecode);

class ScriptEngine {
 public:
  // Creates the engine on the calling thread (the execution's worker) and
  // loads the bootstrap: the set-up that needs neither the script nor the
  // state's deadline and cancel flag, so that it can be made before they
  // come. A bootstrap that failed to load is install's error.
  static Result<std::unique_ptr<ScriptEngine>> create(ExecutionState& state);
  // The interrupt on the state's deadline and cancel flag, before install.
  void arm();
  // A full collection: touches what the engine holds, so a copy of the
  // process pays its page faults before the script rather than during it.
  void collect_garbage();
  // Starts the interrupt's thread ahead of arm(), in the process that will
  // run the script (a thread does not survive a fork).
  void start_watch();
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Natives, bootstrap with the catalog text, then the program body.
  Status install(const std::string& catalog_json, const std::string& code);

  enum class Program { Pending, Fulfilled, Rejected };
  Program program() const { return program_; }
  // The fulfilled value as JSON, or the script error.
  Result<Value> program_value_json();
  // The rejection's text.
  std::string program_rejection_text();

  // Runs one pending job: true when one ran, an error when it threw.
  Result<bool> run_job();
  bool job_pending() const;
  Status settle(const Settlement& settlement);

  struct Impl;

 private:
  explicit ScriptEngine(ExecutionState& state);
  std::unique_ptr<Impl> impl_;
  Program program_ = Program::Pending;
  friend struct EngineAccess;
};

}  // namespace qel::codemode

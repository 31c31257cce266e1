// Runs generated scripts through the codemode plug-in's real entry under a
// short deadline. A run that outlasts its deadline by more than a few seconds
// (room for a loaded machine; an escaped run goes on for minutes), a call
// that does not finish with a result, a dead process, or an engine process
// that died other than after the heap budget refused a block (the call then
// answers the worker fault text) is a failure.
//
// Input: "js:" followed by a script runs that script; any other bytes pick a
// hostile value and up to four statements over it from the tables below, so
// that most inputs reach the engine's built-ins rather than its parser.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "tool_program_host.hpp"

namespace {

using qel::json::Value;

constexpr uint64_t kDeadlineMs = 200;
constexpr auto kGrace = std::chrono::seconds(4);

constexpr std::string_view kValues[] = {
    "const x = {length: 2 ** 53 - 1};",
    "const x = []; x.length = 2 ** 32 - 1;",
    "const x = {}; { let a = x; for (let i = 0; i < 100000; i++) { a.b = {}; a = a.b; } }",
    "let x = []; for (let i = 0; i < 100000; i++) x = [x];",
    "const x = 'a'.repeat(1 << 20);",
    "const x = new Uint8Array(1 << 20);",
    "let x = []; for (let i = 0; i < 50000; i++) x = new Proxy(x, {});",
    "let x = {}; for (let i = 0; i < 50000; i++) x = Object.create(x);",
    "const x = [3, 1, 2, 'b', 'a', null, undefined, 2.5];",
    "const x = {a: 1, b: [1, 2, {c: 'd'}], e: 'f'};",
    "const x = new Float64Array(1 << 18).map((v, i) => (i * 7919) % 65521);",
    "const x = 12345678901234567890n;",
};

constexpr std::string_view kOperations[] = {
    "Array.prototype.indexOf.call(x, 1)",
    "Array.prototype.lastIndexOf.call(x, 1)",
    "Array.prototype.includes.call(x, 1)",
    "Array.prototype.every.call(x, () => true)",
    "Array.prototype.some.call(x, () => false)",
    "Array.prototype.reduce.call(x, (a) => a, 0)",
    "Array.prototype.reverse.call(x)",
    "Array.prototype.sort.call(x)",
    "Array.prototype.join.call(x, '')",
    "Array.prototype.flat.call(x, Infinity)",
    "Array.prototype.copyWithin.call(x, 0, 1)",
    "Array.prototype.splice.call(x, 0, 1)",
    "Array.prototype.slice.call(x)",
    "Array.prototype.fill.call(x, 0)",
    "Array.from(x)",
    "[].concat(x)",
    "[...Object.values(x)]",
    "JSON.stringify(x)",
    "JSON.stringify(x, null, 4)",
    "JSON.stringify({}, x)",
    "JSON.parse(JSON.stringify(x))",
    "String(x)",
    "String(x).indexOf('a'.repeat(4096) + 'b')",
    "String(x).split('a'.repeat(4096) + 'b')",
    "String(x).repeat(3).padEnd(1 << 20, 'xy')",
    "print(x)",
    "console.log(x, x)",
    "await tools.echo({x})",
    "tools.emit([{type: 'text', text: String(x)}])",
    "Array.isArray(x)",
    "x instanceof Object",
    "x.missing",
    "Object.keys(x)",
    "Uint8Array.from(x)",
    "new Float64Array(x).sort()",
    "Object.freeze(x)",
};

constexpr std::string_view kForms[] = {
    "return %;",
    "%;",
    "for (;;) %;",
    "try { return %; } catch (e) { return e.message; }",
    "for (;;) { try { %; } catch (e) {} }",
    "for (let i = 0; i < 3; i++) %;",
};

std::string generated_script(const uint8_t* data, size_t size) {
  std::string code(kValues[data[0] % std::size(kValues)]);
  for (size_t at = 1; at + 1 < size && at < 9; at += 2) {
    std::string form(kForms[data[at + 1] % std::size(kForms)]);
    form.replace(form.find('%'), 1, kOperations[data[at] % std::size(kOperations)]);
    code += "\n" + form;
  }
  return code;
}

struct Fixture {
  qel::codemode::testing::ToolProgramHost service;
  std::unique_ptr<qel::harness::Host> host;
};

Fixture& fixture() {
  static Fixture* made = [] {
    auto* fixture = new Fixture();
    fixture->host = std::make_unique<qel::harness::Host>(fixture->service.options());
    auto loaded = fixture->host->load(QEL_CODEMODE_PATH);
    if (!loaded || *loaded != 0) {
      std::fprintf(stderr, "the codemode plug-in did not load\n");
      std::abort();
    }
    return fixture;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string code =
      bytes.substr(0, 3) == "js:" ? std::string(bytes.substr(3)) : generated_script(data, size);
  if (code.empty() || code.size() > 65536) return 0;

  Fixture& f = fixture();
  qel::harness::CallContext context;
  context.runtime_key = f.service.runtime_key;
  const auto started = std::chrono::steady_clock::now();
  auto outcome =
      f.host->call_tool("codemode", Value{{"code", code}, {"timeoutMs", kDeadlineMs}}, context);
  const auto spent = std::chrono::steady_clock::now() - started;

  if (spent > std::chrono::milliseconds(kDeadlineMs) + kGrace) {
    std::fprintf(stderr, "a run outlasted its deadline: %lld ms\n%s\n",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()),
                 code.c_str());
    std::abort();
  }
  if (!outcome || outcome->status != 1) {
    std::fprintf(stderr, "the call did not finish with a result: %s\n%s\n",
                 outcome ? outcome->text.c_str() : outcome.error().c_str(), code.c_str());
    std::abort();
  }
  if (outcome->text.find("codemode worker panicked") != std::string::npos) {
    std::fprintf(stderr, "the engine process died: %s\n%s\n", outcome->text.c_str(), code.c_str());
    std::abort();
  }
  return 0;
}

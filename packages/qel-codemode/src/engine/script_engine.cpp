/*
 * Runs one script body in a QuickJS runtime of its own, with a memory budget, a stack limit and an
 * interrupt check. The calls go in order: create builds the runtime and loads the bootstrap, arm
 * sets the limits of the run, and install hands the natives and the catalog to the bootstrap's
 * installer, keeps the settle function it returns and starts the body. After that the caller
 * alternates run_job with settle, which passes host replies in. Reactions on the body's promise
 * record its outcome, which is then read as JSON or as error text. The natives reach the run's
 * ExecutionState through the context's opaque pointer.
 */
#include "script_engine.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "bootstrap.hpp"
#include "wire/content/native_content.hpp"
#include "interrupt_watch.hpp"
#include "qel/text/utf8.hpp"
#include "quickjs.h"
#include "references/receipts.hpp"

namespace qel::codemode {

namespace {

// The values travel as QuickJS magic numbers and index kNeeds as well as the names and natives
// arrays in install, so all four must keep one order. The first four are passed to the installer
// directly, the last four as properties of one object; free_natives relies on that split.
enum NativeKind : int {
  kStart,
  kLog,
  kEmit,
  kSelect,
  kReferenceEmit,
  kReferenceRead,
  kReferenceRelease,
  kReferenceSelect,
};
// Fewest arguments per NativeKind, also given to QuickJS as the function's length.
constexpr int kNeeds[] = {2, 2, 1, 2, 2, 2, 1, 1};

// Names a value's type for conversion errors. The order of the tests matters: JS_IsNumber also
// accepts ints, and arrays and functions are objects too. An ordinary function can be called with
// new and so reads "constructor", while an arrow function reads "function".
const char* kind_of(JSContext* ctx, JSValueConst value) {
  if (JS_IsUndefined(value)) return "undefined";
  if (JS_IsNull(value)) return "null";
  if (JS_IsBool(value)) return "bool";
  if (JS_VALUE_GET_TAG(value) == JS_TAG_INT) return "int";
  if (JS_IsNumber(value)) return "float";
  if (JS_IsString(value)) return "string";
  if (JS_IsSymbol(value)) return "symbol";
  if (JS_IsBigInt(ctx, value)) return "big_int";
  if (JS_IsException(value)) return "exception";
  if (JS_IsUninitialized(value)) return "uninitialized";
  if (JS_IsObject(value)) {
    // JS_IsArray can answer -1 on an exception, which counts as not an array here.
    if (JS_IsArray(ctx, value) > 0) return "array";
    if (JS_IsConstructor(ctx, value)) return "constructor";
    if (JS_IsFunction(ctx, value)) return "function";
    return "object";
  }
  return "Unknown type";
}

// With "int" and "string" this gives: Error converting from js 'int' into type 'string'. A message
// follows after a colon, as in ": Underflow".
std::string conversion_error(const char* kind, const char* target, const char* message = nullptr) {
  std::string text =
      std::string("Error converting from js '") + kind + "' into type '" + target + "'";
  if (message != nullptr) text.append(": ").append(message);
  return text;
}

// The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
JSValue throw_type_error(JSContext* ctx, const std::string& text) {
  return JS_ThrowTypeError(ctx, "%s", text.c_str());
}

// An Error whose message is `text`, thrown in the context.
JSValue throw_error(JSContext* ctx, const std::string& text) {
  JSValue error = JS_NewError(ctx);
  if (JS_IsException(error)) return error;
  JSValue message = JS_NewStringLen(ctx, text.data(), text.size());
  // The error is not yet thrown at this point, so it must be freed here; the string's own
  // exception is passed on instead.
  if (JS_IsException(message)) {
    JS_FreeValue(ctx, error);
    return message;
  }
  // Takes over the reference to message, and JS_Throw below takes over error, so neither is freed
  // here. Without the enumerable flag the property behaves like the message of a built-in Error.
  JS_DefinePropertyValueStr(ctx, error, "message", message,
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return JS_Throw(ctx, error);
}

// The engine writes a lone surrogate of a string as the three bytes of its
// code point (ED A0..BF 80..BF), which UTF-8 forbids: each becomes one
// U+FFFD, as its JSON escape reads.
std::string engine_text(const char* bytes, size_t length) {
  std::string text(bytes, length);
  for (size_t at = text.find('\xED'); at != std::string::npos && at + 2 < text.size();
       at = text.find('\xED', at + 1)) {
    // ED alone is no proof: ED 9F BF is the valid U+D7FF and stays, while ED A0 80 is the
    // surrogate U+D800 and is replaced. U+FFFD also takes three bytes (EF BF BD), so the length
    // and the later positions do not shift.
    if (static_cast<unsigned char>(text[at + 1]) >= 0xA0) {
      text.replace(at, 3, text::kReplacementCharacter);
    }
  }
  return text;
}

// Accepts strings only and never coerces, so no toString of the script runs. On nullopt, error
// holds the reason.
std::optional<std::string> read_text(JSContext* ctx, JSValueConst value, std::string& error) {
  if (!JS_IsString(value)) {
    error = conversion_error(kind_of(ctx, value), "string");
    return std::nullopt;
  }
  size_t length = 0;
  const char* bytes = JS_ToCStringLen(ctx, &length, value);
  if (bytes == nullptr) {
    error = "out of memory";
    return std::nullopt;
  }
  std::string text = engine_text(bytes, length);
  JS_FreeCString(ctx, bytes);
  return text;
}

std::optional<bool> read_bool(JSContext* ctx, JSValueConst value, std::string& error) {
  if (!JS_IsBool(value)) {
    error = conversion_error(kind_of(ctx, value), "bool");
    return std::nullopt;
  }
  return JS_VALUE_GET_BOOL(value) != 0;
}

// Converts a script number to a token by dropping the fraction: 3.7 gives 3 and NaN gives 0. A
// value below zero is an underflow, even -0.5, but -0 passes and gives 0; Infinity is an overflow.
std::optional<uint64_t> read_token(JSContext* ctx, JSValueConst value, std::string& error) {
  if (!JS_IsNumber(value)) {
    error = conversion_error(kind_of(ctx, value), "f64");
    return std::nullopt;
  }
  double number = 0;
  JS_ToFloat64(ctx, &number, value);
  if (std::isnan(number)) return 0;
  if (number < 0) {
    error = conversion_error("f64", "usize", "Underflow");
    return std::nullopt;
  }
  if (number > 18446744073709551616.0) {
    error = conversion_error("f64", "usize", "Overflow");
    return std::nullopt;
  }
  // The literal rounds to 2^64 as a double, so this catches exactly 2^64, which the test above
  // lets through and which the cast could not represent.
  if (number >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(number);
}

}  // namespace

struct ScriptEngine::Impl {
  // Shares the state's flag with the allocator's budget, so run_program can see that memory ran
  // out even when the script caught the exception.
  explicit Impl(ExecutionState& s) : state(s) { budget.exhausted = s.memory_exceeded; }
  ExecutionState& state;
  // The runtime's allocator works on this, so it must outlive the runtime; the destructor frees
  // the runtime before the members go.
  HeapBudget budget;
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
  // These start as undefined, which needs no freeing, so the destructor can release them whatever
  // stage the engine reached.
  JSValue settle = JS_UNDEFINED;
  JSValue program = JS_UNDEFINED;
  JSValue outcome = JS_UNDEFINED;  // the program's value or rejection reason
  // Lets program_settled reach program_ from the context's opaque pointer, which leads only to
  // Impl.
  ScriptEngine* owner = nullptr;
  std::unique_ptr<InterruptWatch> watch;     // goes before the runtime
  std::optional<Result<JSValue>> bootstrap;  // the installer, until install

  JSValue native(int argc, JSValueConst* argv, int kind);
  std::string error_text(JSValue exception);
  // JS_GetException clears the pending exception and hands over its reference, which error_text
  // then frees.
  std::string pending_error_text() { return error_text(JS_GetException(context)); }
};

// Callbacks in the form QuickJS expects. Each finds its Impl through the opaque pointer that
// create sets before any script is loaded.
struct EngineAccess {
  static JSValue native_entry(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv,
                              int magic) {
    auto* impl = static_cast<ScriptEngine::Impl*>(JS_GetContextOpaque(ctx));
    return impl->native(argc, argv, magic);
  }
  // Reactions on the program's promise: magic 0 fulfilled, 1 rejected.
  static JSValue program_settled(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv,
                                 int magic) {
    auto* impl = static_cast<ScriptEngine::Impl*>(JS_GetContextOpaque(ctx));
    if (impl->owner->program_ == ScriptEngine::Program::Pending) {
      // argv belongs to the caller, so the outcome needs a reference of its own; the destructor
      // frees it.
      impl->outcome = JS_DupValue(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
      impl->owner->program_ =
          magic == 0 ? ScriptEngine::Program::Fulfilled : ScriptEngine::Program::Rejected;
    }
    return JS_UNDEFINED;
  }
};

// Carries out one native call: reads the arguments strictly, runs the operation on the state and
// turns its result into a script value. A bad argument throws a TypeError, a failed operation an
// Error with its text.
JSValue ScriptEngine::Impl::native(int argc, JSValueConst* argv, int kind) {
  JSContext* ctx = context;
  // Checked before argv is read. A reference read with one argument gives "native function needs 2
  // arguments, got 1"; extra arguments are ignored.
  if (argc < kNeeds[kind]) {
    return throw_type_error(ctx, "native function needs " + std::to_string(kNeeds[kind]) +
                                     " arguments, got " + std::to_string(argc));
  }
  std::string problem;
  auto failed = [&](const std::string& text) { return throw_error(ctx, text); };
  auto refused = [&] { return throw_type_error(ctx, problem); };
  switch (kind) {
    case kStart: {
      auto name = read_text(ctx, argv[0], problem);
      if (!name) return refused();
      auto arguments = read_text(ctx, argv[1], problem);
      if (!arguments) return refused();
      auto token = native_start(state, *name, *arguments);
      if (!token) return failed(token.error());
      // The script gets a plain number: an int when it fits 32 bits, a double beyond that. settle
      // later passes tokens in the same form.
      return JS_NewInt64(ctx, static_cast<int64_t>(*token));
    }
    case kLog: {
      auto level = read_text(ctx, argv[0], problem);
      if (!level) return refused();
      auto text = read_text(ctx, argv[1], problem);
      if (!text) return refused();
      if (auto done = native_log(state, *level, *text); !done) return failed(done.error());
      return JS_UNDEFINED;
    }
    case kEmit: {
      auto text = read_text(ctx, argv[0], problem);
      if (!text) return refused();
      if (auto done = native_emit(state, *text); !done) return failed(done.error());
      return JS_UNDEFINED;
    }
    case kSelect: {
      auto text = read_text(ctx, argv[0], problem);
      if (!text) return refused();
      auto is_error = read_bool(ctx, argv[1], problem);
      if (!is_error) return refused();
      if (auto done = native_select(state, *text, *is_error); !done) return failed(done.error());
      return JS_UNDEFINED;
    }
    case kReferenceEmit: {
      auto token = read_token(ctx, argv[0], problem);
      if (!token) return refused();
      auto indices = read_text(ctx, argv[1], problem);
      if (!indices) return refused();
      if (auto done = native_emit_reference(state, *token, *indices); !done) {
        return failed(done.error());
      }
      return JS_UNDEFINED;
    }
    case kReferenceRead: {
      auto token = read_token(ctx, argv[0], problem);
      if (!token) return refused();
      auto whole = read_bool(ctx, argv[1], problem);
      if (!whole) return refused();
      // The second argument becomes read_receipt's want_data flag.
      auto text = read_receipt(state, *token, *whole);
      if (!text) return failed(text.error());
      return JS_NewStringLen(ctx, text->data(), text->size());
    }
    case kReferenceRelease: {
      auto token = read_token(ctx, argv[0], problem);
      if (!token) return refused();
      if (auto done = release_receipt(state, *token); !done) return failed(done.error());
      return JS_UNDEFINED;
    }
    case kReferenceSelect: {
      auto token = read_token(ctx, argv[0], problem);
      if (!token) return refused();
      if (auto done = native_select_reference(state, *token); !done) return failed(done.error());
      return JS_UNDEFINED;
    }
  }
  // Reached only for a kind outside the enum, and install registers none.
  return JS_UNDEFINED;
}

// Turns a thrown or rejected value into text and frees it, so the caller must own the reference it
// passes. A value that is no Error, as after throw 5, gets a fixed text.
std::string ScriptEngine::Impl::error_text(JSValue exception) {
  std::string text;
  if (JS_IsError(context, exception)) {
    // message may be a getter of the script, so this read can run script code and can throw.
    JSValue message = JS_GetPropertyStr(context, exception, "message");
    if (JS_IsString(message)) {
      size_t length = 0;
      const char* bytes = JS_ToCStringLen(context, &length, message);
      if (bytes != nullptr) {
        // Surrogates are replaced before clipping, so the cut is made on valid UTF-8.
        text = clip_utf8(engine_text(bytes, length), kHostTextLimit);
        JS_FreeCString(context, bytes);
      } else {
        text = "JavaScript exception (possibly out of memory)";
      }
    } else {
      // Takes the getter's exception out of the context, so that it is not left pending for later
      // calls.
      if (JS_IsException(message)) JS_FreeValue(context, JS_GetException(context));
      text = "JavaScript exception (possibly out of memory)";
    }
    JS_FreeValue(context, message);
  } else {
    text = "JavaScript rejected with a non-Error value";
  }
  JS_FreeValue(context, exception);
  return text;
}

namespace {

// Bytecode shared by the engines of this process. It is allocated once and never freed, so no
// destructor runs for it at exit.
std::vector<uint8_t>& compiled_bootstrap() {
  static auto* bytecode = new std::vector<uint8_t>();
  return *bytecode;
}

// QuickJS polls this while bytecode runs; a nonzero answer ends the script with an error it cannot
// catch.
int interrupt_handler(JSRuntime*, void* opaque) {
  return static_cast<ExecutionState*>(opaque)->should_interrupt() ? 1 : 0;
}

// The built-ins of a script context: everything standard but regular
// expressions, whose matcher cannot be interrupted.
void add_intrinsics(JSContext* ctx) {
  JS_AddIntrinsicBaseObjects(ctx);
  JS_AddIntrinsicDate(ctx);
  JS_AddIntrinsicEval(ctx);
  JS_AddIntrinsicStringNormalize(ctx);
  JS_AddIntrinsicJSON(ctx);
  JS_AddIntrinsicProxy(ctx);
  JS_AddIntrinsicMapSet(ctx);
  JS_AddIntrinsicTypedArrays(ctx);
  JS_AddIntrinsicPromise(ctx);
  JS_AddIntrinsicBigInt(ctx);
}

}  // namespace

// Compiles the bootstrap without running it, in a runtime of its own that is gone on return. An
// empty vector stands for a failure at any step.
std::vector<uint8_t> compile_bootstrap() {
  std::vector<uint8_t> made;
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* ctx = runtime != nullptr ? JS_NewContext(runtime) : nullptr;
  if (ctx != nullptr) {
    const std::string source(bootstrap_source());
    JSValue compiled =
        JS_Eval(ctx, source.c_str(), source.size(), "eval_script",
                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(compiled)) {
      size_t size = 0;
      uint8_t* bytes = JS_WriteObject(ctx, &size, compiled, JS_WRITE_OBJ_BYTECODE);
      if (bytes != nullptr) {
        made.assign(bytes, bytes + size);
        // The buffer comes from this context's allocator, so it must go back before the context is
        // freed.
        js_free(ctx, bytes);
      }
    }
    JS_FreeValue(ctx, compiled);
    JS_FreeContext(ctx);
  }
  if (runtime != nullptr) JS_FreeRuntime(runtime);
  return made;
}

// Has to come before the first engine is created to spare the compile. The bytes must come from
// the same QuickJS build, as its bytecode format is not portable between versions. An empty span
// leaves the compile to first use.
void use_compiled_bootstrap(std::span<const uint8_t> bytecode) {
  compiled_bootstrap().assign(bytecode.begin(), bytecode.end());
}

namespace {

// Evaluates a global strict script; the completion value or the error text.
Result<JSValue> evaluate(ScriptEngine::Impl& impl, const std::string& source) {
  // The position counts from the start of the evaluated text, wrapper included: install puts 34
  // characters before the body, so a NUL at the very start of the body is reported at 34.
  if (size_t zero = source.find('\0'); zero != std::string::npos) {
    return fail(
        "String contained internal null bytes: nul byte found in provided data at position: " +
        std::to_string(zero));
  }
  // The engine reads the buffer up to its terminating NUL.
  JSValue value = JS_Eval(impl.context, source.c_str(), source.size(), "eval_script",
                          JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(value)) return fail(impl.pending_error_text());
  return value;
}

// The bootstrap as bytecode: compiled ahead of time, or else once per
// process. Loading it costs much less than parsing the source, which was
// most of an empty script's cost. Empty when compiling failed; the run then
// evaluates the source and reports the engine's own error.
const std::vector<uint8_t>& bootstrap_bytecode() {
  if (compiled_bootstrap().empty()) compiled_bootstrap() = compile_bootstrap();
  return compiled_bootstrap();
}

// The bootstrap's completion value (the installer function).
Result<JSValue> load_bootstrap(ScriptEngine::Impl& impl) {
  const std::vector<uint8_t>& bytecode = bootstrap_bytecode();
  if (bytecode.empty()) return evaluate(impl, std::string(bootstrap_source()));
  JSValue function =
      JS_ReadObject(impl.context, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(function)) return fail(impl.pending_error_text());
  // Consumes function, on failure too, so it is not freed here.
  JSValue value = JS_EvalFunction(impl.context, function);
  if (JS_IsException(value)) return fail(impl.pending_error_text());
  return value;
}

}  // namespace

ScriptEngine::ScriptEngine(ExecutionState& state) : impl_(std::make_unique<Impl>(state)) {
  impl_->owner = this;
}

// Builds the engine step by step. An early return leaves the unset pointers null, and the
// destructor copes with that.
Result<std::unique_ptr<ScriptEngine>> ScriptEngine::create(ExecutionState& state) {
  std::unique_ptr<ScriptEngine> engine(new ScriptEngine(state));
  Impl& impl = *engine->impl_;
  // The runtime itself is allocated through the budget too, hence budget.runtime can only be
  // filled in afterwards.
  impl.runtime = JS_NewRuntime2(&budgeted_malloc_functions(), &impl.budget);
  if (impl.runtime == nullptr) return fail("failed to create the script runtime");
  impl.budget.runtime = impl.runtime;
  JS_UpdateStackTop(impl.runtime);
  JS_SetMaxStackSize(impl.runtime, kEngineStackBytes);
  // A raw context has no built-ins at all; add_intrinsics chooses them.
  impl.context = JS_NewContextRaw(impl.runtime);
  if (impl.context == nullptr) return fail("Allocation failed while creating object");
  add_intrinsics(impl.context);
  JS_SetContextOpaque(impl.context, &impl);
  // A failure here does not fail create: it is stored and reported by install.
  impl.bootstrap = load_bootstrap(impl);
  return engine;
}

void ScriptEngine::collect_garbage() {
  JS_RunGC(impl_->runtime);
}

void ScriptEngine::arm() {
  Impl& impl = *impl_;
  // The run may come deeper in the stack than the engine was made.
  JS_UpdateStackTop(impl.runtime);
  // Set only now, so the bootstrap was loaded without interrupt checks and the limits apply to the
  // run alone.
  JS_SetInterruptHandler(impl.runtime, interrupt_handler, &impl.state);
  // performance.now() counts from the run, not from when the engine was
  // made.
  JS_AddIntrinsicPerformance(impl.context);
  // warm_up may have started the watch already; an engine that skipped it gets one here.
  if (!impl.watch) start_watch();
  impl.watch->arm(impl.state.deadline, impl.state.cancel);
}

void ScriptEngine::start_watch() {
  impl_->watch = std::make_unique<InterruptWatch>(impl_->runtime);
}

// The watch goes first because it works on the runtime, then the values, the context and the
// runtime. QuickJS expects no object to be left when the runtime is freed, so a value that is kept
// must also be released here.
ScriptEngine::~ScriptEngine() {
  Impl& impl = *impl_;
  impl.watch.reset();
  if (impl.context != nullptr) {
    // Still held only when install never ran.
    if (impl.bootstrap && *impl.bootstrap) JS_FreeValue(impl.context, **impl.bootstrap);
    JS_FreeValue(impl.context, impl.settle);
    JS_FreeValue(impl.context, impl.program);
    JS_FreeValue(impl.context, impl.outcome);
    JS_FreeContext(impl.context);
  }
  if (impl.runtime != nullptr) JS_FreeRuntime(impl.runtime);
}

// Works once per engine, since it uses up the stored bootstrap. It returns after the body's first
// synchronous stretch. Even a body without await leaves program() pending, because the reaction
// that records the outcome runs as a job.
Status ScriptEngine::install(const std::string& catalog_json, const std::string& code) {
  Impl& impl = *impl_;
  JSContext* ctx = impl.context;
  JSValue natives[8];
  const char* names[8] = {"start", "log", "emit", "select", "emit", "read", "release", "select"};
  for (int kind = 0; kind < 8; ++kind) {
    natives[kind] = JS_NewCFunctionMagic(ctx, EngineAccess::native_entry, names[kind], kNeeds[kind],
                                         JS_CFUNC_generic_magic, kind);
  }
  JSValue reference_ops = JS_NewObject(ctx);
  // Setting a property takes over the reference, so the four reference natives now belong to
  // reference_ops and free_natives must not free them one by one.
  JS_SetPropertyStr(ctx, reference_ops, "emit", natives[kReferenceEmit]);
  JS_SetPropertyStr(ctx, reference_ops, "read", natives[kReferenceRead]);
  JS_SetPropertyStr(ctx, reference_ops, "release", natives[kReferenceRelease]);
  JS_SetPropertyStr(ctx, reference_ops, "select", natives[kReferenceSelect]);
  auto free_natives = [&] {
    for (int kind = 0; kind < 4; ++kind) JS_FreeValue(ctx, natives[kind]);
    JS_FreeValue(ctx, reference_ops);
  };

  Result<JSValue> bootstrap = std::move(*impl.bootstrap);
  // Emptied so that the destructor does not free the function a second time.
  impl.bootstrap.reset();
  if (!bootstrap) {
    free_natives();
    return std::move(bootstrap).take_error();
  }
  if (!JS_IsFunction(ctx, *bootstrap)) {
    std::string text = conversion_error(kind_of(ctx, *bootstrap), "function");
    JS_FreeValue(ctx, *bootstrap);
    free_natives();
    return fail(text);
  }
  JSValue args[6] = {
      natives[kStart], natives[kLog],
      natives[kEmit],  natives[kSelect],
      reference_ops,   JS_NewStringLen(ctx, catalog_json.data(), catalog_json.size())};
  // JS_Call only borrows its arguments, so they are freed below whether or not it threw.
  JSValue settle = JS_Call(ctx, *bootstrap, JS_UNDEFINED, 6, args);
  JS_FreeValue(ctx, args[5]);
  JS_FreeValue(ctx, *bootstrap);
  free_natives();
  if (JS_IsException(settle)) return fail(impl.pending_error_text());
  if (!JS_IsFunction(ctx, settle)) {
    std::string text = conversion_error(kind_of(ctx, settle), "function");
    JS_FreeValue(ctx, settle);
    return fail(text);
  }
  // From here on the destructor owns the reference.
  impl.settle = settle;

  // Taken before the body runs, so the body cannot replace it.
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue promise_ctor = JS_GetPropertyStr(ctx, global, "Promise");
  JSValue prototype = JS_GetPropertyStr(ctx, promise_ctor, "prototype");
  JSValue then = JS_GetPropertyStr(ctx, prototype, "then");
  JS_FreeValue(ctx, prototype);
  JS_FreeValue(ctx, promise_ctor);
  JS_FreeValue(ctx, global);

  // The async wrapper allows return and await at the top level of the body. The line break after
  // the code keeps a trailing // comment from swallowing the closing brackets. A throw inside the
  // body rejects the promise; only a syntax error or another failure of the evaluation itself
  // comes back as an error here.
  auto program = evaluate(impl, "(async function() { 'use strict';\n" + code + "\n})()");
  if (!program) {
    JS_FreeValue(ctx, then);
    return std::move(program).take_error();
  }
  impl.program = *program;
  // No species lookup through a constructor the body may have replaced.
  if (JS_IsObject(impl.program)) {
    // With its own constructor undefined, the promise makes then fall back to the built-in
    // Promise.
    JS_DefinePropertyValueStr(ctx, impl.program, "constructor", JS_UNDEFINED, JS_PROP_CONFIGURABLE);
  }
  JSValue reactions[2] = {JS_NewCFunctionMagic(ctx, EngineAccess::program_settled, "fulfilled", 1,
                                               JS_CFUNC_generic_magic, 0),
                          JS_NewCFunctionMagic(ctx, EngineAccess::program_settled, "rejected", 1,
                                               JS_CFUNC_generic_magic, 1)};
  JSValue derived = JS_Call(ctx, then, impl.program, 2, reactions);
  JS_FreeValue(ctx, reactions[0]);
  JS_FreeValue(ctx, reactions[1]);
  JS_FreeValue(ctx, then);
  // then refuses a receiver that is no promise. Its exception is dropped for a conversion error
  // that names the kind found, such as 'object' into type 'promise'.
  if (JS_IsException(derived)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return fail(conversion_error(kind_of(ctx, impl.program), "promise"));
  }
  JS_FreeValue(ctx, derived);
  return ok_status();
}

// Stringifies the outcome and parses it again, so the caller gets plain data with no tie to the
// runtime. Meant for a fulfilled program.
Result<Value> ScriptEngine::program_value_json() {
  Impl& impl = *impl_;
  JSContext* ctx = impl.context;
  // May run toJSON methods of the script, and throws for cycles and BigInt values.
  JSValue text = JS_JSONStringify(ctx, impl.outcome, JS_UNDEFINED, JS_UNDEFINED);
  if (JS_IsException(text)) return fail(impl.pending_error_text());
  std::string json = "null";
  // A body that returns undefined, a function or a symbol has no JSON text, and its value counts
  // as null.
  if (!JS_IsUndefined(text)) {
    std::string problem;
    auto read = read_text(ctx, text, problem);
    JS_FreeValue(ctx, text);
    if (!read) return fail(problem);
    json = std::move(*read);
  }
  if (json.size() > kMiB) return fail("result exceeds 1 MiB");
  auto parsed = parse_script_json(json);
  if (!parsed) return fail("result is not JSON");
  return std::move(*parsed);
}

std::string ScriptEngine::program_rejection_text() {
  Impl& impl = *impl_;
  // error_text frees what it is given, so it gets a second reference and outcome keeps its own.
  return impl.error_text(JS_DupValue(impl.context, impl.outcome));
}

// Runs at most one job: true when one ran, false when the queue was empty. A throw in a promise
// reaction only rejects the promise derived from it and is no failure here.
Result<bool> ScriptEngine::run_job() {
  JSContext* job_context = nullptr;
  const int ran = JS_ExecutePendingJob(impl_->runtime, &job_context);
  if (ran < 0) return fail(impl_->pending_error_text());
  return ran > 0;
}

bool ScriptEngine::job_pending() const {
  return JS_IsJobPending(impl_->runtime);
}

// Passes one host reply to the script's settle function. Promise reactions it sets off are queued
// and wait for run_job.
Status ScriptEngine::settle(const Settlement& settlement) {
  Impl& impl = *impl_;
  JSContext* ctx = impl.context;
  // Token 2147483647 is still an int, 2147483648 already a double.
  JSValue args[4] = {settlement.token < (uint64_t{1} << 31)
                         ? JS_NewInt32(ctx, static_cast<int32_t>(settlement.token))
                         : JS_NewFloat64(ctx, static_cast<double>(settlement.token)),
                     JS_NewBool(ctx, settlement.ok),
                     JS_NewStringLen(ctx, settlement.payload.data(), settlement.payload.size()),
                     JS_NewBool(ctx, settlement.large)};
  // Only the string is allocated on the heap, so it is the one argument that can fail and has to
  // be freed.
  if (JS_IsException(args[2])) return fail(impl.pending_error_text());
  JSValue result = JS_Call(ctx, impl.settle, JS_UNDEFINED, 4, args);
  JS_FreeValue(ctx, args[2]);
  if (JS_IsException(result)) return fail(impl.pending_error_text());
  JS_FreeValue(ctx, result);
  return ok_status();
}

}  // namespace qel::codemode

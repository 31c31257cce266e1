#pragma once
// The host interface as the host lays it out in memory: little-endian fields,
// 8-byte pointers, the C calling convention. Every size and offset is pinned
// by a static_assert because the host reads these records byte for byte.
//
// Ownership words used below:
//   borrowed   - valid only for the call it is passed to; never released by
//                the receiver;
//   plug-in    - a plug-in buffer of exactly `len` bytes, released by the
//                plug-in's own free_result (the host calls it);
//   host       - a host buffer, released by the plug-in exactly once through
//                the free function the host gave for it.
// No function of either side lets an exception escape: every function type
// here is noexcept.
#include <cstddef>
#include <cstdint>

namespace qel::abi {

extern "C" {

// A text crossing the boundary: pointer and byte length, never terminated.
// A null `ptr` or a `len` of 0 is the empty text. The record itself is
// always passed by pointer; an input record pointer is never null.
struct HostStr {
  const char* ptr;
  uint64_t len;
};

// Releases one buffer; `buffer` is borrowed for the call. As the host's
// free_buffer it takes host buffers; as a plug-in's free_result it takes
// that plug-in's buffers. {null, n} and {p, 0} release nothing.
using QelFreeFn = void (*)(const HostStr* buffer) noexcept;

// The definition handed to register_tool. The record is borrowed for that
// call (the plug-in frees it afterwards); its three texts are plug-in
// buffers that are never released.
struct ToolDef {
  HostStr name;
  HostStr description;
  HostStr parameters;  // JSON Schema text
};

// The value of a poll.
enum PollStatus : uint32_t { kPollRunning = 0, kPollDone = 1, kPollFailed = 2 };

struct PollResult {
  uint32_t status;  // a PollStatus
  // Always a plug-in buffer (also when empty), released by the host through
  // the tool's free_result: progress (running), the result JSON (done) or
  // the error message (failed).
  HostStr text;
};

// An event; the record and its texts are borrowed for the handler call.
struct HostEvent {
  uint32_t kind;
  HostStr a;
  HostStr b;
  HostStr c;
};

// Progress sink the host may hand to poll (nullable). `text` is a plug-in
// buffer the host releases through the tool's free_result; `update_ctx` is
// the value the host gave with the sink.
using QelUpdateFn = void (*)(const HostStr* text, void* update_ctx) noexcept;

// Begins a call and answers its token (never 0; 0 reports a setup fault).
// `call_id` is borrowed; `arguments_json` is a host buffer the plug-in
// releases through `free_arguments` (nullable) once it has copied it.
using QelToolStartFn = uint64_t (*)(const HostStr* call_id, const HostStr* arguments_json,
                                    QelFreeFn free_arguments) noexcept;
// Returned by value: under the C convention the caller supplies the address
// of the result record, so this is also poll(PollResult* out, token, ...).
using QelToolPollFn = PollResult (*)(uint64_t token, QelUpdateFn on_update,
                                     void* update_ctx) noexcept;
using QelToolCancelFn = void (*)(uint64_t token) noexcept;
// Forgets the call; the token is dead afterwards. When it returns, nothing
// of the call reaches the host any more (no runtime action, no progress),
// so the host may free the call's state: release therefore waits for a poll
// or cancel of the call running on another host thread to return, and for
// the call's own work to stop. A host must not make that poll wait for the
// release (a runtime-action handler that waits until another thread has
// released the call deadlocks). A release made on the thread of one of the
// call's own runtime actions (from inside that action) cannot wait for
// itself: it returns at once, and once that action has returned the call
// makes no further host call.
using QelToolReleaseFn = void (*)(uint64_t token) noexcept;

// `definition` is borrowed for the call; the host copies what it keeps.
using QelRegisterToolFn = uint32_t (*)(ToolDef* definition, QelToolStartFn start,
                                       QelToolPollFn poll, QelToolCancelFn cancel,
                                       QelToolReleaseFn release, QelFreeFn free_result) noexcept;

// `input` is borrowed; `reply` (nullable) is a slot the handler fills with a
// plug-in buffer, which the host keeps (no free function is registered for
// it; plug-in buffers come from malloc, so free() releases them).
using QelCommandHandler = uint32_t (*)(const HostStr* input, HostStr* reply, void* ctx) noexcept;
// Names and descriptions of these three registrations may be kept by the
// host: they must stay valid for the life of the process.
using QelRegisterCommandFn = uint32_t (*)(const HostStr* name, const HostStr* description,
                                          QelCommandHandler handler) noexcept;
using QelRegisterShortcutFn = uint32_t (*)(const HostStr* key, const HostStr* description) noexcept;
using QelRegisterFlagFn = uint32_t (*)(const HostStr* name, const HostStr* description) noexcept;

using QelEventHandler = uint32_t (*)(const HostEvent* event, void* user) noexcept;
using QelSubscribeFn = uint32_t (*)(uint32_t kind, QelEventHandler handler, void* user) noexcept;

// `request_json` is borrowed by the host for the call; `reply` arrives as
// {null, 0} and leaves holding a host buffer (possibly empty) that the
// plug-in hands to free_buffer exactly once, whatever the status.
using QelRuntimeActionFn = uint32_t (*)(uint32_t action, const HostStr* request_json,
                                        HostStr* reply, void* ctx) noexcept;

// `request` is borrowed; `reply` is a slot filled with a plug-in buffer that
// the host releases through the free_result given at registration.
using QelPromptHookHandler = uint32_t (*)(const HostStr* request, HostStr* reply) noexcept;
using QelRegisterPromptHookFn = uint32_t (*)(QelPromptHookHandler handler, QelFreeFn free_result,
                                             void* ctx) noexcept;

// Slots only the provider plug-in reads; their signatures belong to the
// provider bridge, which casts them to its own function types.
using QelOpaqueFn = void (*)() noexcept;

// The first 144 bytes: everything a tool-side plug-in may read. Every
// function slot may be null (the host does not offer it).
struct ToolHostTable {
  uint32_t abi_version;
  uint32_t table_size;
  QelFreeFn free_buffer;
  QelRegisterToolFn register_tool;
  QelRegisterCommandFn register_command;
  QelRegisterShortcutFn register_shortcut;
  QelRegisterFlagFn register_flag;
  QelOpaqueFn register_provider_v1;
  QelOpaqueFn reserved_56;
  QelOpaqueFn reserved_64;
  QelOpaqueFn reserved_72;
  QelSubscribeFn subscribe;
  QelOpaqueFn reserved_88;
  QelRuntimeActionFn runtime_action;
  QelOpaqueFn reserved_104;
  void* runtime_ctx;
  QelOpaqueFn declare_catalog;
  QelRegisterPromptHookFn register_prompt_hook;
  QelOpaqueFn register_auth_handler;
};

// The whole table as the provider plug-in reads it (168 bytes).
struct HostTable {
  ToolHostTable tool;
  QelOpaqueFn register_provider_v2;
  QelOpaqueFn reserved_152;
  QelOpaqueFn attach_provider_lifecycle;
};

}  // extern "C"

inline constexpr uint32_t kAbiVersion = 4;
inline constexpr uint32_t kToolTableSize = 144;
inline constexpr uint32_t kProviderTableSize = 168;

static_assert(sizeof(HostStr) == 16 && offsetof(HostStr, len) == 8);
static_assert(sizeof(ToolDef) == 48);
static_assert(offsetof(ToolDef, description) == 16 && offsetof(ToolDef, parameters) == 32);
static_assert(sizeof(PollResult) == 24 && offsetof(PollResult, text) == 8);
static_assert(sizeof(HostEvent) == 56);
static_assert(offsetof(HostEvent, a) == 8 && offsetof(HostEvent, b) == 24 &&
              offsetof(HostEvent, c) == 40);
static_assert(sizeof(ToolHostTable) == kToolTableSize);
static_assert(sizeof(HostTable) == kProviderTableSize);
static_assert(offsetof(ToolHostTable, free_buffer) == 8);
static_assert(offsetof(ToolHostTable, register_tool) == 16);
static_assert(offsetof(ToolHostTable, register_command) == 24);
static_assert(offsetof(ToolHostTable, register_shortcut) == 32);
static_assert(offsetof(ToolHostTable, register_flag) == 40);
static_assert(offsetof(ToolHostTable, register_provider_v1) == 48);
static_assert(offsetof(ToolHostTable, subscribe) == 80);
static_assert(offsetof(ToolHostTable, runtime_action) == 96);
static_assert(offsetof(ToolHostTable, runtime_ctx) == 112);
static_assert(offsetof(ToolHostTable, declare_catalog) == 120);
static_assert(offsetof(ToolHostTable, register_prompt_hook) == 128);
static_assert(offsetof(ToolHostTable, register_auth_handler) == 136);
static_assert(offsetof(HostTable, register_provider_v2) == 144);
static_assert(offsetof(HostTable, attach_provider_lifecycle) == 160);

// Results of qel_plugin_register.
enum RegisterResult : uint32_t {
  kRegisterOk = 0,
  kRegisterRefused = 1,
  kRegisterNullTable = 2,
  kRegisterTableTooSmall = 3,
  kRegisterFaultCaught = 70,  // the registration caught a fault inside itself
};

// The host event kinds the plug-ins subscribe to, named by what their
// subscribers do with them; the host itself only numbers them, and the kinds
// no plug-in follows have no name here.
enum class EventKind : uint32_t {
  SessionStart = 2,     // a session was loaded or switched to: state is read back from its branch
  SessionShutdown = 8,  // the session is torn down: connections are dropped, threads stop
  SessionChange = 10,   // the session's branch changed: state is read back from it again
  StepStart = 12,       // a step (one model request) begins; a: {"pricingAvailable": boolean}
  RoundStart = 16,      // a round begins: the run is busy
  RoundEnd = 17,        // the round ended: the run is no longer busy
  TurnEnd = 20,         // a turn ended
  MessageUpdate = 22,   // a streamed update of the assistant's message; a: the update
  MessageEnd = 23,      // a message is complete; a: the message
  ToolExecution = 24,   // a tool call runs; a: call id, b: tool name, c: arguments
  ToolCall = 29,        // a tool call is about to run (a, b, c as above); answering 2 blocks it
  Key = 32,             // a key was pressed; a: the key as JSON; answering 3 consumes it
};

// Runtime action codes.
enum class RuntimeAction : uint32_t {
  SendMessage = 0,
  SendUserMessage = 1,
  AppendEntry = 2,
  SetSessionName = 3,
  GetActiveTools = 4,
  SetActiveTools = 5,
  SetModel = 6,
  GetThinkingLevel = 7,
  SetThinkingLevel = 8,
  Compact = 9,
  GetSystemPrompt = 10,
  NewSession = 11,
  Fork = 12,
  NavigateTree = 13,
  SwitchSession = 14,
  Reload = 15,
  GetCliFlag = 16,
  UiDialog = 17,
  SetStatus = 18,
  SetEditorText = 19,
  GetSessionBranch = 20,
  StdioLifecycle = 21,
  UiComponent = 22,
  GetExecutionContext = 23,
  ChildAgent = 24,
  SideQuestion = 25,
  ToolProgram = 30,
};

}  // namespace qel::abi

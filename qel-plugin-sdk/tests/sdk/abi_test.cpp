/*
 * Holds the function types of the plugin interface to being noexcept, entirely at compile time.
 * Each assertion names one type and the arguments it is called with, so a type that loses its
 * noexcept stops the build instead of failing a run. A function type added to the interface is
 * covered only once it gets its own line here.
 */
#include "qel/sdk/abi.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace qel::abi {
namespace {

// Neither side may let an exception cross the boundary, so no function of
// the interface can be declared as one that throws.
TEST(Abi, EveryFunctionTypeIsNoexcept) {
  // Since C++17 noexcept is part of a function's type, so the trait can see it through a pointer.
  // It is also false when the arguments do not fit, so a changed parameter list breaks the build
  // here too.
  static_assert(std::is_nothrow_invocable_v<QelFreeFn, const HostStr*>);
  static_assert(std::is_nothrow_invocable_v<QelUpdateFn, const HostStr*, void*>);
  static_assert(
      std::is_nothrow_invocable_v<QelToolStartFn, const HostStr*, const HostStr*, QelFreeFn>);
  static_assert(std::is_nothrow_invocable_v<QelToolPollFn, uint64_t, QelUpdateFn, void*>);
  static_assert(std::is_nothrow_invocable_v<QelToolCancelFn, uint64_t>);
  static_assert(std::is_nothrow_invocable_v<QelToolReleaseFn, uint64_t>);
  static_assert(
      std::is_nothrow_invocable_v<QelRegisterToolFn, ToolDef*, QelToolStartFn, QelToolPollFn,
                                  QelToolCancelFn, QelToolReleaseFn, QelFreeFn>);
  static_assert(std::is_nothrow_invocable_v<QelCommandHandler, const HostStr*, HostStr*, void*>);
  static_assert(std::is_nothrow_invocable_v<QelRegisterCommandFn, const HostStr*, const HostStr*,
                                            QelCommandHandler>);
  static_assert(std::is_nothrow_invocable_v<QelRegisterShortcutFn, const HostStr*, const HostStr*>);
  static_assert(std::is_nothrow_invocable_v<QelRegisterFlagFn, const HostStr*, const HostStr*>);
  static_assert(std::is_nothrow_invocable_v<QelEventHandler, const HostEvent*, void*>);
  static_assert(std::is_nothrow_invocable_v<QelSubscribeFn, uint32_t, QelEventHandler, void*>);
  static_assert(
      std::is_nothrow_invocable_v<QelRuntimeActionFn, uint32_t, const HostStr*, HostStr*, void*>);
  static_assert(std::is_nothrow_invocable_v<QelPromptHookHandler, const HostStr*, HostStr*>);
  static_assert(
      std::is_nothrow_invocable_v<QelRegisterPromptHookFn, QelPromptHookHandler, QelFreeFn, void*>);
  static_assert(std::is_nothrow_invocable_v<QelOpaqueFn>);
  // Nothing is left to check at run time; that this was compiled is the result.
  SUCCEED();
}

}  // namespace
}  // namespace qel::abi

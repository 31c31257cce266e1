/*
 * Starts a platform thread whose body runs inside the wrapper the policy selects: contained, or
 * guarded with a label for the thread.
 */
#include "qel/sdk/plugin_thread.hpp"

#include <string>
#include <utility>

#include "qel/sdk/guard.hpp"

namespace qel::sdk {

Result<platform::Thread> start_plugin_thread(ThreadPolicy policy, std::string_view name,
                                             std::function<void()> body) {
  if (policy == ThreadPolicy::contained) {
    return platform::start_thread(name, [body = std::move(body)] {
      (void)contained(false, [&] {
        body();
        return true;
      });
    });
  }
  // An empty name still gets a label here. The label is an owned string because the thread may
  // outlive `name`.
  std::string where = name.empty() ? std::string("plug-in thread") : std::string(name);
  return platform::start_thread(
      name, [where = std::move(where), body = std::move(body)] { guarded(where.c_str(), body); });
}

}  // namespace qel::sdk

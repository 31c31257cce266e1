#pragma once
// The provider object every provider of the plug-in implements, and the
// per-provider factory that builds one for each request.
#include <memory>
#include <string_view>
#include <vector>

#include "qel/ai/context.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/stream_options.hpp"
#include "qel/http/loop.hpp"
#include "qel/result.hpp"

namespace qel::sdk::provider {

class ProviderContext;

// Shared, used through this interface only, released with its last
// reference.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view id() const = 0;
  virtual const std::vector<ai::Model>& models() const = 0;
  // Returns the request's event stream at once; the work runs as tasks on
  // `runtime`. The arguments are borrowed for the call only.
  virtual ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                                 const ai::StreamOptions& options, http::Loop& runtime) = 0;
};

// Builds the provider object of one request, or gives an error text. The
// context is never null: a handler without a provider context passes one
// that lives for its call.
using ProviderFactory = Result<std::shared_ptr<Provider>> (*)(ProviderContext& context,
                                                              const ai::Model& model,
                                                              const ai::StreamOptions& options);

}  // namespace qel::sdk::provider

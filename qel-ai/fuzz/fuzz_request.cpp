// Feeds arbitrary bytes to the request reader. Nothing may crash, leak or
// trip a sanitizer, and a request that reads must survive being written and
// read again unchanged: a writer and a reader that disagree lose data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "qel/ai/context.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/request.hpp"
#include "qel/json/json.hpp"
#include "readers.hpp"

namespace {

template <class R, class Reader>
void expect_round_trip(const R& record, const qel::json::Value& written, Reader reader) {
  const std::string text = qel::json::write(written);
  auto tree = qel::json::parse_pairs(text);
  qel::ai::ReadContext context;
  if (!tree) {
    std::fprintf(stderr, "written text does not parse: %s\n%s\n", tree.error().c_str(),
                 text.c_str());
    std::abort();
  }
  auto again = reader(std::move(tree).value(), context);
  if (!again || !(*again == record)) {
    std::fprintf(stderr, "record changed on writing and reading again: %s\n%s\n",
                 again ? "values differ" : again.error().c_str(), text.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = qel::ai::read_request(text);
  if (!request) return 0;
  expect_round_trip(request->model, qel::ai::model_to_json(request->model), qel::ai::read_model);
  expect_round_trip(request->context, qel::ai::context_to_json(request->context),
                    qel::ai::read_context);
  (void)qel::json::write(request->options);
  return 0;
}

// The field table of the provider request and the reading of its whole
// text.
#include <utility>

#include "qel/ai/request.hpp"
#include "qel/json/reader.hpp"
#include "readers.hpp"
#include "record.hpp"

namespace qel::ai {
namespace {

// The order matters: missing keys are checked in it, and the array form takes model, context and
// options as elements 0, 1 and 2. A null "options" is accepted, an absent one is not.
constexpr Field<Request> kRequestFields[] = {
    {"model", FieldKind::Required, &into<&Request::model, read_model>},
    {"context", FieldKind::Required, &into<&Request::context, read_context>},
    {"options", FieldKind::Required, &free_form_into<&Request::options>},
};
constexpr Record<Request> kRequest{"Request", kRequestFields};

}  // namespace

Result<Request> read_request(Node&& value, ReadContext& context) {
  return read_record(std::move(value), kRequest, context);
}

Result<Request> read_request(std::string_view text) {
  // A parse failure returns before any context exists, so it carries no record path.
  auto tree = json::parse_pairs(text);
  if (!tree) return std::move(tree).take_error();
  ReadContext context(Family::Text);
  auto request = read_request(std::move(tree).value(), context);
  // The path lives in the local context, so it must be joined to the bare cause before returning.
  if (!request) return context.located(std::move(request).take_error());
  return request;
}

}  // namespace qel::ai

/*
 * Fetches the host's tool catalog with `list` requests and checks each reply before use.
 * list_catalog_page handles one page and rebuilds it from the members it knows, so anything else
 * in the reply is dropped. page_catalog starts at offset 0 and follows `nextOffset` until it is
 * null, gathering the entries and then their names. The first failure ends the paging with an
 * error, and no partial catalog is returned.
 */
#include "catalog.hpp"

#include <array>

#include "qel/json/member.hpp"
#include "values.hpp"

namespace qel::codemode {

namespace {

constexpr std::array<const char*, 6> kCapabilities = {"resultEnvelope",   "hostAccounting",
                                                      "parentProgress",   "losslessValues",
                                                      "resultReferences", "contentAttachments"};

bool is_integer_one(const Value& object, std::string_view key) {
  return json::unsigned_member(object, key) == uint64_t{1};
}

// The length is in bytes, so 100 two-byte characters fill the 200 allowed. A description must be a
// string but may be empty.
bool valid_entry(const Value& entry) {
  const std::string* name = json::string_member(entry, "name");
  if (!name || !json::string_member(entry, "description") ||
      !json::object_member(entry, "parameters")) {
    return false;
  }
  const size_t length = name->size();
  return length >= 1 && length <= 200;
}

}  // namespace

Result<Value> list_catalog_page(const HostRequest& host, uint64_t offset, uint64_t limit) {
  Value request = {{"op", "list"}, {"offset", offset}, {"limit", limit}};
  auto reply = host(std::move(request));
  if (!reply) {
    return fail("ToolProgram (action 30) unavailable: " + reply.error() +
                ". Upgrade to a host implementing protocol v1; no direct-call fallback.");
  }
  if (json::written_size(*reply) > kMiB) return fail("catalog page exceeds 1 MiB");
  if (!is_integer_one(*reply, "protocolVersion")) {
    return fail("unsupported ToolProgram protocol; host must implement v1");
  }
  const Value* capabilities = json::find_member(*reply, "capabilities");
  Value granted = Value::object();
  for (const char* name : kCapabilities) {
    if (!capabilities || !is_integer_one(*capabilities, name)) {
      return fail(std::string("ToolProgram requires capability ") + name +
                  ":1; upgrade the host (no fallback)");
    }
    granted[name] = 1;
  }
  const Value* tools = json::array_member(*reply, "tools");
  if (!tools) return fail("invalid catalog tools");
  if (tools->size() > limit) return fail("catalog page exceeds requested limit");
  // The first test catches a sum that wraps: offset 2^64-1 with 2 tools gives 1, which would pass
  // the limit alone.
  if (offset + tools->size() < offset || offset + tools->size() > kCatalogLimit) {
    return fail("catalog exceeds extension limit: 1024 entries");
  }
  Value entries = Value::array();
  for (const Value& entry : *tools) {
    if (!valid_entry(entry)) return fail("invalid tool catalog entry");
    entries.push_back({{"name", entry["name"]},
                       {"description", entry["description"]},
                       {"parameters", entry["parameters"]}});
  }
  const Value* next = json::find_member(*reply, "nextOffset");
  // The member must be present, and null marks the last page. A number must lie above this page's
  // offset, so after offset 32 a next of 32 is refused; this is what makes page_catalog's loop
  // end.
  bool next_ok = next && (next->is_null() || ([&] {
                            auto n = json::unsigned_value(*next);
                            return n && *n > offset && *n <= kCatalogLimit;
                          })());
  if (!next_ok) return fail("invalid catalog nextOffset (extension catalog limit: 1024 entries)");
  return Value{{"protocolVersion", 1},
               {"capabilities", std::move(granted)},
               {"tools", std::move(entries)},
               {"nextOffset", *next}};
}

Result<Catalog> page_catalog(const HostRequest& host,
                             const std::function<std::optional<std::string>()>& before_page) {
  Catalog catalog;
  uint64_t offset = 0;
  for (;;) {
    // Asked before the first page too; its text becomes the error.
    if (auto stop = before_page()) return fail(*stop);
    auto page = list_catalog_page(host, offset, 32);
    if (!page) return std::move(page).take_error();
    Value& tools = (*page)["tools"];
    if (!tools.is_array()) return fail("invalid catalog");
    for (Value& entry : tools) catalog.entries.push_back(std::move(entry));
    // Pages may overlap, since `nextOffset` need only grow, so the total is counted here as well.
    // The size covers the entries of all pages so far, not each page alone.
    if (catalog.entries.size() > kCatalogLimit || json::written_size(catalog.entries) > kMiB) {
      return fail("full catalog budget exceeded");
    }
    const Value& next = (*page)["nextOffset"];
    if (next.is_null()) break;
    // The page check let through only null or an unsigned number, so the value is there to read.
    offset = *json::unsigned_value(next);
  }
  for (const Value& entry : catalog.entries) {
    catalog.names.insert(entry["name"].get<std::string>());
  }
  return catalog;
}

}  // namespace qel::codemode

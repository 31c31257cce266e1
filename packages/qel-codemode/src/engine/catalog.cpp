/*
 * Fetches the host's tool catalog in pages and checks each reply before its content is used.
 * page_catalog starts at offset 0, asks list_catalog_page for 32 entries at a time and follows
 * nextOffset until it is null, then collects the names. One bad field refuses its page and one
 * refused page ends the walk, so a caller gets the whole catalog or an error, not a part of it.
 */
#include "catalog.hpp"

#include <array>

#include "values.hpp"

namespace qel::codemode {

namespace {

// Each of these must be present in every page's reply with the value 1, so adding a name here
// turns away hosts that do not offer it.
constexpr std::array<const char*, 6> kCapabilities = {"resultEnvelope",   "hostAccounting",
                                                      "parentProgress",   "losslessValues",
                                                      "resultReferences", "contentAttachments"};

bool is_integer_one(const Value* value) {
  // An empty optional compares unequal to 1, so a value that cannot be read as an unsigned integer
  // is refused like a wrong number.
  return unsigned_integer(value) == uint64_t{1};
}

bool valid_entry(const Value& entry) {
  const Value* name = member(entry, "name");
  const Value* description = member(entry, "description");
  const Value* parameters = member(entry, "parameters");
  if (!name || !name->is_string() || !description || !description->is_string() || !parameters ||
      !parameters->is_object()) {
    return false;
  }
  // size() counts bytes, not characters: a name of 67 three-byte characters is 201 long and is
  // refused.
  const size_t length = name->get_ref<const std::string&>().size();
  return length >= 1 && length <= 200;
}

}  // namespace

// Builds a fresh page from the fields it has checked, so anything else the host put in the reply
// or in an entry is dropped here. Failures come back as an error result that page_catalog passes
// on unchanged.
Result<Value> list_catalog_page(const HostRequest& host, uint64_t offset, uint64_t limit) {
  Value request = {{"op", "list"}, {"offset", offset}, {"limit", limit}};
  auto reply = host(std::move(request));
  if (!reply) {
    return fail("ToolProgram (action 30) unavailable: " + reply.error() +
                ". Upgrade to a host implementing protocol v1; no direct-call fallback.");
  }
  // Measured on the reply's JSON text, before any entry is copied.
  if (json_text(*reply).size() > kMiB) return fail("catalog page exceeds 1 MiB");
  if (!is_integer_one(member(*reply, "protocolVersion"))) {
    return fail("unsupported ToolProgram protocol; host must implement v1");
  }
  const Value* capabilities = member(*reply, "capabilities");
  Value granted = Value::object();
  for (const char* name : kCapabilities) {
    // The null test comes first because member needs an object to look in; a reply without
    // capabilities fails on the first name.
    if (!capabilities || !is_integer_one(member(*capabilities, name))) {
      return fail(std::string("ToolProgram requires capability ") + name +
                  ":1; upgrade the host (no fallback)");
    }
    granted[name] = 1;
  }
  const Value* tools = member(*reply, "tools");
  if (!tools || !tools->is_array()) return fail("invalid catalog tools");
  if (tools->size() > limit) return fail("catalog page exceeds requested limit");
  // The first half catches the unsigned sum wrapping round, which would otherwise slip under the
  // limit. At offset 1000 a page of 24 tools reaches 1024 and passes, while 25 fails.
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
  const Value* next = member(*reply, "nextOffset");
  // A next offset must lie past the current one, which is what makes the caller's loop end: at
  // offset 32, a reply of 32 is refused and 33 is accepted. Null marks the last page, but a
  // missing field is an error.
  bool next_ok = next && (next->is_null() || ([&] {
                            auto n = unsigned_integer(next);
                            return n && *n > offset && *n <= kCatalogLimit;
                          })());
  if (!next_ok) return fail("invalid catalog nextOffset (extension catalog limit: 1024 entries)");
  return Value{{"protocolVersion", 1},
               {"capabilities", std::move(granted)},
               {"tools", std::move(entries)},
               {"nextOffset", *next}};
}

// before_page runs ahead of every request, the first included, and a text it returns ends the walk
// with that text as the error. It cannot interrupt a request that is already under way.
Result<Catalog> page_catalog(const HostRequest& host,
                             const std::function<std::optional<std::string>()>& before_page) {
  Catalog catalog;
  uint64_t offset = 0;
  for (;;) {
    if (auto stop = before_page()) return fail(*stop);
    auto page = list_catalog_page(host, offset, 32);
    if (!page) return std::move(page).take_error();
    Value& tools = (*page)["tools"];
    if (!tools.is_array()) return fail("invalid catalog");
    // Moving the entries out leaves the page's nextOffset intact for the read below.
    for (Value& entry : tools) catalog.entries.push_back(std::move(entry));
    // The checks on a single page do not bound the sum: several pages can each stay under 1 MiB
    // and exceed it together. Testing after every page stops the walk as soon as the total is too
    // large.
    if (catalog.entries.size() > kCatalogLimit || json_text(catalog.entries).size() > kMiB) {
      return fail("full catalog budget exceeded");
    }
    const Value& next = (*page)["nextOffset"];
    if (next.is_null()) break;
    // The optional is dereferenced unchecked because list_catalog_page lets through only null,
    // handled above, or a readable unsigned integer. Loosening that check would break this line.
    offset = *unsigned_integer(&next);
  }
  // Reading the name as a string relies on valid_entry having required one in every entry.
  for (const Value& entry : catalog.entries) {
    catalog.names.insert(entry["name"].get<std::string>());
  }
  return catalog;
}

}  // namespace qel::codemode

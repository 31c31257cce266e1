#pragma once
// The invocation's tool catalog, read page by page from the host; every page
// is also the protocol handshake (version 1 and six capabilities, no
// fallback).
#include <cstdint>
#include <set>
#include <string>

#include "host_request.hpp"

namespace qel::codemode {

inline constexpr uint64_t kCatalogLimit = 1024;

// One normalized page {"protocolVersion", "capabilities", "tools",
// "nextOffset"} or the refusal text.
Result<json::Value> list_catalog_page(const HostRequest& host, uint64_t offset, uint64_t limit);

struct Catalog {
  json::Value entries = json::Value::array();
  std::set<std::string> names;
};

// Every page from offset 0 in pages of 32; `before_page` is asked before
// each request and stops the paging with its text.
Result<Catalog> page_catalog(const HostRequest& host,
                             const std::function<std::optional<std::string>()>& before_page);

}  // namespace qel::codemode

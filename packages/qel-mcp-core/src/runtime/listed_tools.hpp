#pragma once
// The tools of one tools/list page read from the page's text and written as
// mcp_list lists them, without building the page's tree: a page of ten
// thousand tools is some MiB of text whose tree costs many times that to
// build and to free. The walk takes pages of the plain shape only; a page
// whose reading the tree's rules decide (a repeated key, a tool written as
// an array, a member of another type) is left to the tree.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "listing_text.hpp"

namespace qel::mcp {

struct ListedPage {
  size_t tools = 0;                        // the tools written
  std::optional<std::string> next_cursor;  // the page's nextCursor, a string
};

// Appends each tool of `page` to `out` as the writer writes the value of
// Tool::to_json() (name, description, inputSchema), a comma before each
// unless `first`. nullopt, with `out` as it was, when the page is left to
// the tree. `page`: the text of a tools/list result that the envelope
// reader has read without fault.
std::optional<ListedPage> write_listed_tools(std::string_view page, bool first, ListingText& out);

}  // namespace qel::mcp

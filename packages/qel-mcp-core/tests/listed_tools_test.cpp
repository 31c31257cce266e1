// The tools of a tools/list page written from its text, against the same
// tools read into their tree and written: where the walk takes a page, it
// writes what the tree gives, byte for byte; where the tree's rules decide,
// it leaves the page alone.
#include "runtime/listed_tools.hpp"

#include <gtest/gtest.h>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/records.hpp"

namespace qel::mcp {
namespace {

// The page's tools as the tree path writes them, and its next cursor.
ListedPage listed_by_tree(std::string_view page, std::string& out) {
  auto tree = json::parse(page);
  EXPECT_TRUE(tree) << page;
  ListedPage listed;
  if (!tree) return listed;
  for (Value& item : (*tree)["tools"]) {
    auto tool = read_tool(std::move(item));
    EXPECT_TRUE(tool) << page;
    if (!tool) continue;
    if (listed.tools++ != 0) out += ',';
    json::write(std::move(*tool).to_json(), out);
  }
  if (const std::string* cursor = json::string_member(*tree, "nextCursor"))
    listed.next_cursor = *cursor;
  return listed;
}

TEST(ListedTools, WritesWhatTheTreeWrites) {
  const char* pages[] = {
      R"({"tools":[{"name":"a","description":"d","inputSchema":{"type":"object",)"
      R"("properties":{"x":{"type":"integer","minimum":1}},"required":["x"]}}]})",
      R"({"tools":[{"name":"bare"},{"name":"b","inputSchema":null},{"name":"c","inputSchema":7}]})",
      R"({"other":[1,{"tools":2}],"tools":[{"inputSchema":{"b":1,"a":2},"annotations":{"x":1},)"
      R"("description":"d","title":"T","name":"n"}],"nextCursor":"page 2"})",
      R"({"tools":[{"name":"\u0041\/\"\\\n\u001f\u007f","description":"é \u00e9 \ud83d\ude00 )"
      "\x7f"
      R"(","inputSchema":{"\u00e9":"\t","é2":["\ud83d\ude00"]}}],"nextCursor":"\u0063"})",
      R"({"tools":[{"name":"n","inputSchema":[0,-0,1.0,1e2,1E+2,-1.5e-3,0.1,5e-324,)"
      R"(1.7976931348623157e308,123456789012345678,1234567890123456789,)"
      R"(18446744073709551615,18446744073709551616,-9223372036854775808,)"
      R"(-9223372036854775809,-12,100000000000000000000000]}]})",
      " \t{ \"tools\" : [ { \"name\" : \"a\" , \"inputSchema\" : { \"k\" : [ 1 , true , false ,"
      " null , { } , [ ] , \"\" ] } } ] }\r\n",
      R"({"tools":[]})",
      R"({"tools":[{"name":"x","inputSchema":{"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]}}]})",
  };
  for (const char* page : pages) {
    std::string expected = "[";
    const ListedPage by_tree = listed_by_tree(page, expected);
    std::string escaped = "[";
    json::write_string_contents(std::string_view(expected).substr(1), escaped);
    for (const TextForm form : {TextForm::kJson, TextForm::kStringContents}) {
      std::string written = "[";
      ListingText out(written, form);
      const auto listed = write_listed_tools(page, true, out);
      ASSERT_TRUE(listed) << page;
      EXPECT_EQ(written, form == TextForm::kJson ? expected : escaped) << page;
      EXPECT_EQ(listed->tools, by_tree.tools) << page;
      EXPECT_EQ(listed->next_cursor, by_tree.next_cursor) << page;
    }
  }
  // A later page's tools follow the earlier ones after a comma.
  std::string written = "[{}";
  ListingText out(written, TextForm::kJson);
  ASSERT_TRUE(write_listed_tools(R"({"tools":[{"name":"a"}]})", false, out));
  EXPECT_EQ(written, R"([{},{"name":"a","description":"","inputSchema":null})");
}

TEST(ListedTools, LeavesToTheTreeWhatItsRulesDecide) {
  const char* pages[] = {
      R"({"tools":[{"name":"a","inputSchema":{"x":1,"y":2,"x":3}}]})",
      R"({"tools":[{"name":"a","inputSchema":{"a":1,"\u0061":2}}]})",
      R"({"tools":[{"name":"a","name":"b"}]})",
      R"({"tools":[["a","d",{}]]})",
      R"({"tools":[{"name":1}]})",
      R"({"tools":[{"name":"a","description":null}]})",
      R"({"tools":[{"description":"no name"}]})",
      R"({"tools":[],"tools":[{"name":"a"}]})",
      R"({"tools":{}})",
      R"({"tools":[{"name":"a"}],"nextCursor":null})",
      R"({"tools":[{"name":"a"}],"nextCursor":5})",
      R"({"nextCursor":"c"})",
      R"([{"name":"a"}])",
  };
  for (const char* page : pages) {
    std::string written = "[";
    ListingText out(written, TextForm::kStringContents);
    EXPECT_FALSE(write_listed_tools(page, true, out)) << page;
    EXPECT_EQ(written, "[") << page;
  }
}

}  // namespace
}  // namespace qel::mcp

// The HTML reduction, step by step, on small texts that show each rule.
#include "html_text.hpp"

#include <gtest/gtest.h>

namespace qel::webfetch {
namespace {

TEST(HtmlToText, ReducesMarkupToWords) {
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"<p>a</p><p>b</p>", "a b"},
      {"x<SCRIPT>var a = 1;</ScRiPt>y", "x y"},
      {"a<nav>b", "ab"},
      {"<navbar>x</navbar><nav>y</nav>z", "z"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"a &amp; b &lt;", "a &amp; b &lt;"},
      {"a\r\nb", "a b"},
      {"<style>p{}</style><header>h</header>t<footer>f</footer><aside>s</aside>"
       "<noscript>n</noscript>",
       "t"},
      {"a<script>1</script>b<script>2</script>c<script>3", "a b c3"},
      {"<!-- note --><div title=\"x > y\">v</div>", "y\"v"},
      {"  lead\t\u00a0\u3000mid\u2028end\n ", "lead mid end"},
      {"a > b", "a b"},
      {"<b>bold</b>text", "boldtext"},
      {"x<script>never closed", "xnever closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// Removals resume where they happened, so a closing tag that comes before
// a later opening is not taken for it.
TEST(HtmlToText, EachRemovalStartsFromWhereTheLastOneEnded) {
  EXPECT_EQ(html_to_text("</style>a<style>b</style>c"), "a c");
  EXPECT_EQ(html_to_text("<nav>a</nav>b<nav>c"), "bc");
}

}  // namespace
}  // namespace qel::webfetch

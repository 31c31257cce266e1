/*
 * Checks how text is normalised for tolerant matching and how a match in the normalised view is
 * carried back to the base text. A view is built from the base, occurrences finds the needle in
 * it, map_view_matches turns the hits into base spans, and apply_spans writes them so that the
 * final text can be compared. Offsets are bytes unless a character index is named, which matters
 * because most cases mix characters of one, two and three bytes.
 */
#include "semantic_edit/matching_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::edit {
namespace {

struct NormalizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(MatchingNormalization, NormalizesWholeTexts) {
  // Literals are split where a hex escape is followed by a letter that is also a hex digit, since
  // "\x90b" would be read as one escape. Whole-text normalisation looks across characters, so e
  // plus a combining accent becomes one letter, and it strips white space at line ends but not at
  // line starts.
  const std::vector<NormalizeCase> cases = {
      {"ascii unchanged", "int x = 1;\nreturn x;", "int x = 1;\nreturn x;"},
      {"nfkc ligature and fullwidth", "\xEF\xAC\x81le \xEF\xBC\xA1", "file A"},
      {"nfkc composes across characters", "cafe\xCC\x81", "caf\xC3\xA9"},
      {"hangul jamo compose", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
      {"cjk and kana stay", "\xE4\xB8\xAD\xE3\x81\x82", "\xE4\xB8\xAD\xE3\x81\x82"},
      {"trailing white space per line", "a  \nb\t\n\xC2\xA0\nc \xE3\x80\x80", "a\nb\n\nc"},
      {"final line feed kept", "a \n", "a\n"},
      {"single quotes", "\xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9B", "'x' '"},
      {"double quotes", "\xE2\x80\x9Cx\xE2\x80\x9D \xE2\x80\x9F", "\"x\" \""},
      {"dashes",
       "a\xE2\x80\x90"
       "b\xE2\x80\x92"
       "c\xE2\x80\x93"
       "d\xE2\x80\x94"
       "e\xE2\x80\x95"
       "f\xE2\x88\x92g",
       "a-b-c-d-e-f-g"},
      {"inner spaces",
       "a\xC2\xA0"
       "b\xE2\x80\x83"
       "c\xE2\x80\xAF"
       "d\xE3\x80\x80"
       "e",
       "a b c d e"},
      {"leading white space kept", "  \tx", "  \tx"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_whole_text(c.input), c.expected) << c.name;
}

TEST(MatchingNormalization, NormalizesSingleCharacters) {
  // This form is narrower than the whole-text one: 0x2012 and 0x2212 come back unchanged here but
  // become '-' in the dashes case above.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'a', "a"},
      {0x2014, "-"},
      {0x2013, "-"},
      {0x2012, "\xE2\x80\x92"},  // figure dash stays
      {0x2212, "\xE2\x88\x92"},  // minus sign stays
      {0x2019, "'"},
      {0x201C, "\""},
      {0xFB01, "fi"},
      {0x00A0, " "},             // NFKC turns it into a space
      {0x2028, "\xE2\x80\xA8"},  // white space is never removed
  };
  for (const auto& [c, expected] : cases) EXPECT_EQ(normalize_char(c), expected) << int(c);
  // The space after c survives, because trimming line ends needs the neighbouring characters and
  // this form looks at one at a time.
  EXPECT_EQ(normalize_text("a\xE2\x80\x94"
                           "b\xE2\x80\x9D"
                           "c "),
            "a-b\"c ");
  // Per character: no composition across characters.
  EXPECT_EQ(normalize_text("e\xCC\x81"), "e\xCC\x81");
}

TEST(MatchingFind, FindsExactFirstThenNormalized) {
  const auto exact = find_exact_or_normalized("let a = 1;\nlet b = 2;", "b = 2");
  EXPECT_TRUE(exact.found);
  EXPECT_FALSE(exact.normalized);
  // The first line takes 11 bytes with its line feed and "let " takes 4, which gives 15.
  EXPECT_EQ(exact.position, 15u);
  EXPECT_EQ(exact.length, 5u);

  const auto normalized =
      find_exact_or_normalized("say \xE2\x80\x9Chi\xE2\x80\x9D  \nok", "\"hi\"\nok");
  EXPECT_TRUE(normalized.found);
  EXPECT_TRUE(normalized.normalized);
  // For a normalised hit, position and length refer to the normalised text. There the match is 7
  // bytes long, while in the original it covers 13 because of the two curly quotes and the
  // trailing spaces, so these numbers must not be used to cut the original.
  EXPECT_EQ(normalized.position, 4u);
  EXPECT_EQ(normalized.length, 7u);

  const auto missing = find_exact_or_normalized("abc", "xyz");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.normalized);
  EXPECT_FALSE(missing.position.has_value());
  EXPECT_EQ(missing.length, 0u);

  // Only spaces: the normalised needle is empty and counts as found at 0.
  const auto spaces = find_exact_or_normalized("abc", "   ");
  EXPECT_TRUE(spaces.found);
  EXPECT_TRUE(spaces.normalized);
  EXPECT_EQ(spaces.position, 0u);
  EXPECT_EQ(spaces.length, 0u);
}

TEST(MatchingFind, ClassifiesEditsForTheView) {
  const std::string base = "it\xE2\x80\x99s fine\nnext";
  const std::vector<EditError> errors = {{1, "error: edits[1] ..."}};
  // An error recorded for the same index wins over any match. Without one, View is chosen where
  // the text is found after normalisation but not as it stands; text that is not found at all goes
  // to Exact like a plain hit.
  EXPECT_EQ(classify_edit_for_view(1, "it's", base, errors), EditRoute::Skipped);
  EXPECT_EQ(classify_edit_for_view(0, "it's", base, errors), EditRoute::View);
  EXPECT_EQ(classify_edit_for_view(0, "fine", base, errors), EditRoute::Exact);
  EXPECT_EQ(classify_edit_for_view(0, "absent", base, errors), EditRoute::Exact);
  // Four spaces do not occur in the base, but they normalise to an empty needle, which counts as
  // found.
  EXPECT_EQ(classify_edit_for_view(0, "    ", base, {}), EditRoute::View);
}

TEST(MatchingViewBuild, DropsTrailingWhiteSpaceAndMapsBytes) {
  const MatchingView view = build_matching_view("x = 1;   \ny");
  EXPECT_EQ(view.text(), "x = 1;\ny");
  EXPECT_TRUE(view.has_character_map());
  // In the base the line feed sits at byte 9 after three spaces, so y starts at 10. In the view
  // the spaces are gone, the line feed is at 6 and y starts at 7.
  EXPECT_EQ(view.base_line_starts(), (std::vector<std::size_t>{0, 10}));
  EXPECT_EQ(view.view_line_starts(), (std::vector<std::size_t>{0, 7}));
  EXPECT_EQ(view.byte_map(6).char_index, 6u);  // the line feed belongs to line 0
  EXPECT_EQ(view.byte_map(6).line_index, 0u);
  EXPECT_EQ(view.byte_map(7).line_index, 1u);
  EXPECT_EQ(view.byte_map(8).char_index, 8u);  // the final entry
  EXPECT_EQ(view.byte_map(8).line_index, 1u);
  EXPECT_EQ(view.character_range(6).start, 9u);  // the line feed itself

  // The match covers all 8 view bytes. Its last character, y, is base byte 10, so the span ends at
  // 11.
  const auto spans = map_view_matches(view, {{0, 8}}, "z");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 0u);
  EXPECT_EQ(spans[0].end, 11u);  // the three spaces go with the match
  EXPECT_EQ(spans[0].replacement, "z");
}

TEST(MatchingViewBuild, ByteMapCountsCharactersPastCheckpoints) {
  // View bytes: 70 letters, the apostrophe at 70, the accented letter at 71 and 72, x at 73, the
  // line feed at 74 and b at 75. That is 76 bytes but 75 characters, so byte and character indices
  // part from byte 72 on.
  std::string base(70, 'a');
  base += "\xE2\x80\x99";  // one curly apostrophe at character 70, view "'"
  base += "\xC3\xA9x\nb";
  const MatchingView view = build_matching_view(base);
  ASSERT_EQ(view.text(), std::string(70, 'a') + "'\xC3\xA9x\nb");
  EXPECT_EQ(view.byte_map(71).char_index, 71u);
  EXPECT_EQ(view.byte_map(72).char_index, 71u);  // second byte of the accented letter
  EXPECT_EQ(view.byte_map(73).char_index, 72u);
  EXPECT_EQ(view.byte_map(75).line_index, 1u);
  EXPECT_EQ(view.character_count(), 75u);
  EXPECT_EQ(view.character_range(70).start, 70u);
  // The apostrophe is one byte in the view and three in the base, hence 70 to 73.
  EXPECT_EQ(view.character_range(70).end, 73u);
  EXPECT_EQ(view.character_range(71).start, 73u);
}

// One round trip from base text to edited base text. The span count is kept as well, because the
// final text alone cannot tell merged spans from separate ones.
struct MappingCase {
  const char* name;
  std::string base;
  std::string old_text;  // searched in the view, every occurrence
  std::string new_text;
  std::string expected;  // the base text after the spans are applied
  std::size_t span_count;
};

std::string apply_spans(std::string base, const std::vector<ReplacementSpan>& spans) {
  // Goes from the last span to the first, so a replacement of another length does not shift the
  // offsets still to be used. This needs spans in ascending order without overlap.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    base.replace(it->start, it->end - it->start, it->replacement);
  }
  return base;
}

// Resumes after each hit, so hits do not overlap: "aa" in "aaa" is found once. The needle must not
// be empty, since the search advances by its length.
std::vector<ViewMatch> occurrences(const std::string& view, const std::string& needle) {
  std::vector<ViewMatch> found;
  for (std::size_t at = view.find(needle); at != std::string::npos;
       at = view.find(needle, at + needle.size())) {
    found.emplace_back(at, at + needle.size());
  }
  return found;
}

TEST(MatchingViewMapping, MapsMatchesBackToBaseSpans) {
  // A match that falls on whole characters replaces just those and keeps the spaces at the end of
  // its line. One that starts inside an expanded ligature, or a view without a character map, is
  // widened to full lines, which are rewritten in their view form: trailing spaces vanish and
  // ligatures stay expanded. Two widened matches on one line must become one span, or the second
  // would overwrite the first.
  const std::vector<MappingCase> cases = {
      {"curly apostrophe is character-precise", "say it\xE2\x80\x99s here  \nnext", "it's", "it is",
       "say it is here  \nnext", 1},
      {"trailing spaces inside the match vanish", "x = 1;   \ny", "x = 1;\ny", "z", "z", 1},
      {"ligature split widens to the line", "a \xEF\xAC\x81ne day  \nnext", "ine", "INE",
       "a fINE day\nnext", 1},
      {"combining accent leaves no character map", "cafe\xCC\x81 ok  \nz", "ok", "OK",
       "caf\xC3\xA9 OK\nz", 1},
      {"widened match ending in a line feed takes the next line",
       "\xEF\xAC\x81rst\nnext line  \nlast", "irst\n", "IRST\n", "fIRST\nnext line\nlast", 1},
      {"two widened matches on one line merge", "\xEF\xAC\x81x \xEF\xAC\x81x\nend", "ix", "IX",
       "fIX fIX\nend", 1},
      {"precise matches on different lines stay apart",
       "\xE2\x80\x9Cq\xE2\x80\x9D\n\xE2\x80\x9Cq\xE2\x80\x9D", "\"q\"", "Q", "Q\nQ", 2},
      {"widened match on the last line runs to the end", "a\n\xEF\xAC\x81n  ", "in", "IN", "a\nfIN",
       1},
  };
  for (const auto& c : cases) {
    const MatchingView view = build_matching_view(c.base);
    // The needle is normalised like the view, otherwise a needle with typographic characters or
    // trailing spaces could not be found in it.
    const auto matches = occurrences(view.text(), normalize_whole_text(c.old_text));
    ASSERT_FALSE(matches.empty()) << c.name;
    const auto spans = map_view_matches(view, matches, c.new_text);
    EXPECT_EQ(spans.size(), c.span_count) << c.name;
    EXPECT_EQ(apply_spans(c.base, spans), c.expected) << c.name;
  }
}

TEST(MatchingViewMapping, PerCharacterViewDropsWhiteSpaceBeforeLineEnds) {
  // Base bytes: a at 0, a space at 1, the dash at 2 to 4, a space at 5, the line feed at 6, the
  // no-break space at 7 and 8, b at 9 and a space at 10. The spaces at 5 and 10 end a line and are
  // dropped, which leaves six entries.
  const auto entries = per_character_view(
      "a \xE2\x80\x94 \n\xC2\xA0"
      "b ");
  std::string text;
  // The cast is lossless because each character left in this view is ASCII.
  for (const auto& entry : entries) text += static_cast<char>(entry.character);
  EXPECT_EQ(text, "a -\n b");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].base_start, 2u);  // the em dash spans three bytes
  EXPECT_EQ(entries[2].base_end, 5u);
  EXPECT_EQ(entries[4].base_start, 7u);  // the no-break space, now a space
  EXPECT_EQ(entries[4].base_end, 9u);
  // Here two base characters compose into one, so view characters no longer match base characters
  // one by one. A ligature that expands to two letters still keeps its map.
  EXPECT_FALSE(build_matching_view("cafe\xCC\x81").has_character_map());
  EXPECT_TRUE(build_matching_view("caf\xC3\xA9 \xEF\xAC\x81").has_character_map());
}

}  // namespace
}  // namespace qel::edit

/*
 * Supplies the fixed texts that present the edit tool to a model: its name, a prose description
 * and the schema of its arguments. Each function returns a view of a string literal, so the result
 * stays valid for the whole run and nothing is built or freed. The texts are not derived from the
 * code that applies edits, so a change of behaviour there has to be carried over here by hand.
 */
#include "edit_definition.hpp"

namespace qel::edit {

std::string_view edit_tool_name() {
  return "edit";
}

// Several promises here mirror apply_edits: one shared snapshot, no overlaps, ambiguous matches
// refused without replaceAll, empty and no-op edits refused. The model acts on these words, so
// they have to stay in step with that function.
std::string_view edit_tool_description() {
  // The qel delimiter lets the text hold quotes and parentheses unescaped; the literal ends at the
  // first closing parenthesis followed by qel and a quote.
  return R"qel(Edit one existing UTF-8 file; read it first. Copy each oldText from read output, preserving whitespace and excluding line numbers or truncation markers. Matches exact text first, then only Zeb normalization (NFKC, trailing whitespace, typographic quotes/dashes/spaces); different indentation, escapes or middle lines do not match. All edits use the same original snapshot, never earlier replacements: merge nearby changes and avoid overlapping regions. Ambiguous matches fail unless replaceAll is true; empty oldText and no-op edits fail. Matching/validation failures write nothing and report failing edits with copyable closest text; reread before retrying. Success writes the file and returns replacement count, normalization notes, bracket-balance warnings and diff/patch details, not syntax validation or a dry run. Symlinks follow their target; Unix hard links are written in place (non-atomic), while ordinary files use temporary-file rename, which may lose metadata other than permissions. Snapshot checks reduce but do not eliminate external-writer races; IO failures are not a rollback guarantee. Fields are camelCase (oldText, newText).)qel";
}

// The minimum length of oldText matches the empty-edit error in apply_edits, and the replaceAll
// default matches EditInput, so replaceAll can be absent from the required list.
std::string_view edit_tool_parameters() {
  // Line breaks and indentation inside a raw literal are part of the returned text, so reindenting
  // this block changes the output. The compiler does not check the JSON, so a missing comma would
  // surface only where the schema is parsed.
  return R"qel({
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "path": {
      "type": "string",
      "minLength": 1,
      "description": "Required non-empty path to one existing readable UTF-8 file, relative or absolute; no default and no file/directory creation. Relative paths use host __qel.cwd, falling back to the plugin process directory. Symlinks resolve to the target; writing requires target/directory permissions and may replace file metadata. Read this file before preparing oldText."
    },
    "edits": {
      "type": "array",
      "minItems": 1,
      "description": "Required non-empty array of replacements with no default. Every edit matches the same original snapshot and all must resolve without overlapping; merge changes to the same or nearby lines. Not sequential edits, regex, syntax-aware rewriting or a dry run. Validation/matching failures write nothing; success writes all replacements together. Prefer this canonical array shape over legacy input forms.",
      "items": {
        "type": "object",
        "properties": {
          "oldText": {
            "type": "string",
            "minLength": 1,
            "description": "Required non-empty text copied from a prior read, with whitespace intact and no display line numbers/truncation markers. It must occur exactly once in the file unless replaceAll is set (include distinguishing surrounding lines), and resolved spans must not overlap another edit. Exact matching precedes Zeb normalization (NFKC, trailing whitespace, typographic quotes/dashes/spaces); indentation, escape and middle-line differences do not match. No regex or guessed location; no default."
          },
          "newText": {
            "type": "string",
            "description": "Required literal replacement text; no default. Empty string deletes matched text. Must change at least one resolved span for this edit or the entire call fails as a no-op. Newlines are normalized and restored to the file's detected LF/CRLF style (first newline, LF if none); no regex expansion, formatting or syntax validation. Bracket-balance changes only produce warnings, not rejection."
          },
          "replaceAll": {
            "type": "boolean",
            "default": false,
            "description": "Replace every occurrence of oldText in this edit's selected matching view, not just one. Optional; default false requires exactly one occurrence. Exact matches take precedence: normalized equivalents are considered only when no exact match exists. Occurrences are non-overlapping; does not relax matching, permit overlap with other edits, or allow a no-op."
          }
        },
        "required": ["oldText", "newText"]
      }
    }
  },
  "required": ["path", "edits"]
})qel";
}

}  // namespace qel::edit

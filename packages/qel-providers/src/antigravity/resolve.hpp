#pragma once
// Host model ids and requested reasoning levels as the service's model ids
// and thinking settings; retired ids; native settings of a model id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "antigravity/catalog.hpp"

namespace qel::providers::antigravity {

inline constexpr std::string_view kRetiredModel =
    "This Antigravity model is no longer offered. Choose another model.";

struct ResolvedModel {
  std::optional<int64_t> thinkingBudget;
  std::string modelId;  // sent to the service
  // Sent instead of the budget when present.
  std::optional<std::string> thinkingLevel;
  // The level text the resolution started from, unchanged.
  std::optional<std::string> levelText;
  bool thinking = false;
  uint8_t imageMark = 2;  // 1 for an id taken as an image model
};

ResolvedModel make_resolved_model(std::string model_id, bool thinking,
                                  std::optional<std::string_view> level);
ResolvedModel make_resolved_model_named(std::string_view model_id, bool thinking,
                                        std::optional<std::string_view> level);

// `level` is the options' level text as given (absent when not a text).
ResolvedModel resolve_model_with_level(std::string_view id, bool reasoning,
                                       std::optional<std::string_view> level);
ResolvedModel resolve_model(std::string_view id);
ResolvedModel resolve_model_by_family(std::string_view id);

// True when the catalog no longer offers the model.
bool is_retired_model(std::string_view id);
// The native entry whose key is the id in lower case.
const NativeModel* find_native_model(std::string_view id);
// gemini-4-argon or one of its -low/-medium/-high forms, after one leading
// "antigravity-".
bool is_gemini_4_argon(std::string_view id);
// "gemini-3" then "-" or "." digits "-", then text starting with `variant`.
bool is_gemini_3_variant(std::string_view id, std::string_view variant);

struct LevelSuffix {
  std::string_view level;
  size_t dash;  // position of the "-" before it
};
// The text after the last "-" when it is "low", "medium", "high" or "minimal".
std::optional<LevelSuffix> level_suffix(std::string_view id);
std::string_view strip_antigravity_prefix(std::string_view id);
std::string_view strip_suffix_ignore_case(std::string_view id, std::string_view suffix);

}  // namespace qel::providers::antigravity

#pragma once
// The state of one top-level record read: which family of readers applies
// and where a failure happened.
//
// Text readers get the pair tree of the request text, where a repeated key is
// visible and refused; value readers get a tree made from a `json::Value`
// (from_value.hpp), or a sub-tree of the request text read as a value, where
// a repeated key keeps its later value at its first place.
#include <cstddef>
#include <string>
#include <string_view>

#include "qel/json/node.hpp"
#include "qel/result.hpp"

namespace qel::ai {

using json::Node;

enum class Family { Text, Value };

class ReadContext {
 public:
  explicit ReadContext(Family family = Family::Text) : family_(family) {}

  [[nodiscard]] Family family() const { return family_; }

  // Called while a failure unwinds, innermost segment first.
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);
  [[nodiscard]] const std::string& path() const { return path_; }

  // "path: cause", or the bare cause when the failure is at the top.
  [[nodiscard]] Error located(Error cause) const;

  // Switches the family for a sub-read (a conversation message inside the
  // request text is read as a value) and restores it afterwards.
  class FamilyScope {
   public:
    FamilyScope(ReadContext& context, Family family) : context_(context), saved_(context.family_) {
      context.family_ = family;
    }
    ~FamilyScope() { context_.family_ = saved_; }
    FamilyScope(const FamilyScope&) = delete;
    FamilyScope& operator=(const FamilyScope&) = delete;

   private:
    ReadContext& context_;
    Family saved_;
  };

 private:
  Family family_;
  std::string path_;
};

}  // namespace qel::ai

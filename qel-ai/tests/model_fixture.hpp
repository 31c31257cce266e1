#pragma once
// A model text built from the eleven keys every model needs, with single
// keys replaced, added or left out, so each case shows only what it varies.
#include <string>
#include <utility>
#include <vector>

namespace qel::ai::testing {

class ModelText {
 public:
  ModelText() {
    keys_ = {
        {"id", R"("m")"},
        {"name", R"("M")"},
        {"api", R"("openai-completions")"},
        {"provider", R"("p")"},
        {"baseUrl", R"("u")"},
        {"reasoning", "false"},
        {"input", R"(["text"])"},
        {"cost", R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0})"},
        {"contextWindow", "1000"},
        {"maxTokens", "100"},
    };
  }

  // Replaces the key's value in place, or adds the key at the end.
  ModelText& with(const std::string& key, std::string value) {
    for (auto& [k, v] : keys_) {
      if (k == key) {
        v = std::move(value);
        return *this;
      }
    }
    keys_.emplace_back(key, std::move(value));
    return *this;
  }

  // Adds the key again, after the others.
  ModelText& again(const std::string& key, std::string value) {
    keys_.emplace_back(key, std::move(value));
    return *this;
  }

  ModelText& without(const std::string& key) {
    std::erase_if(keys_, [&](const auto& entry) { return entry.first == key; });
    return *this;
  }

  std::string text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (i) out += ',';
      out += '"' + keys_[i].first + "\":" + keys_[i].second;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> keys_;
};

// The written form of the plain model above.
inline constexpr const char* kPlainModelHead =
    R"({"id":"m","name":"M","api":"openai-completions","provider":"p","baseUrl":"u","reasoning":false)";
inline constexpr const char* kPlainModelTail =
    R"("input":["text"],"cost":{"input":1.0,"output":2.0,"cacheRead":0.5,"cacheWrite":0.0},"costConfigured":false,"contextWindow":1000,"maxTokens":100)";

}  // namespace qel::ai::testing

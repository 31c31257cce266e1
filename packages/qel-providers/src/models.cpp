// The model records of the catalogs and the descriptor around them.
#include "providers.hpp"

namespace qel::providers {

ai::Model new_model(std::string id, std::string name, std::string_view api, std::string provider,
                    std::string base_url) {
  ai::Model model;
  model.id = std::move(id);
  model.name = std::move(name);
  model.api = ai::Api::from_text(std::string(api));
  model.provider = std::move(provider);
  model.baseUrl = std::move(base_url);
  // The values from here on are neutral starting points. The local, OpenRouter and proxy
  // registrations overwrite the two zero limits before they describe the model, so a new caller
  // has to set them as well.
  model.reasoning = false;
  model.input = {ai::InputKind::Text};
  model.costConfigured = false;
  model.contextWindow = 0;
  model.maxTokens = 0;
  return model;
}

json::Value provider_descriptor(std::string_view id, const std::vector<ai::Model>& models,
                                std::string_view api_key_env, bool requires_auth) {
  json::Value descriptor = json::Value::object();
  descriptor["id"] = std::string(id);
  json::Value list = json::Value::array();
  // The models keep the order of the vector in the JSON list, and an empty vector still gives an
  // empty array.
  for (const ai::Model& model : models) list.push_back(ai::model_to_json(model));
  descriptor["models"] = std::move(list);
  descriptor["apiKeyEnv"] = std::string(api_key_env);
  descriptor["requiresAuth"] = requires_auth;
  return descriptor;
}

void fill_api_key(ai::StreamOptions& options, const std::optional<std::string>& key) {
  // A key that is present wins even when it is an empty string; if neither side has one, the
  // options stay without.
  if (!options.apiKey) options.apiKey = key;
}

}  // namespace qel::providers

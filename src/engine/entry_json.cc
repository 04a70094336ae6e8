/*
 * Reads the JSON texts the entry operations accept and writes their JSON results.
 * read_provider_list reads through a json::Parser and then checks finish, while
 * read_model_override parses a whole value and checks each member by hand. Writers append to one
 * string through ObjectWriter; the inner blocks end each writer's lifetime before the string is
 * returned or the next key is written. Keys are written in camelCase.
 */
#include "engine/entry_json.h"

#include "graph-model/definition.h"
#include "json/record.h"
#include "json/writer.h"

namespace quennal::engine {

std::expected<std::vector<llm::LlmProvider>, json::Error> read_provider_list(
    std::string_view text) {
  json::Parser parser(text);
  auto list = json::read_list(parser, llm::read_provider);
  if (!list) return list;
  // finish is checked after the list, so an error it reports at the end of the text fails the
  // whole read even when the list itself was read.
  if (auto end = parser.finish(); !end) return std::unexpected(end.error());
  return list;
}

std::expected<llm::ModelOverride, std::string> read_model_override(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("invalid override JSON: " + value.error().message());
  llm::ModelOverride result;
  // JSON null means no override: provider and model both stay unset.
  if (value->is_null()) return result;
  const json::Object* object = value->if_object();
  if (object == nullptr) return std::unexpected(std::string("override must be a JSON object"));
  // A null member counts as absent; a provider must be a string naming a known provider, and it is
  // checked before model, so its errors are reported first.
  if (const json::Value* provider = object->find("provider"); provider && !provider->is_null()) {
    const std::string* name = provider->if_string();
    if (name == nullptr) return std::unexpected(std::string("override.provider must be a string"));
    result.provider = llm::provider_named(*name);
    if (!result.provider) return std::unexpected("unknown provider '" + *name + "'");
  }
  if (const json::Value* model = object->find("model"); model && !model->is_null()) {
    const std::string* name = model->if_string();
    if (name == nullptr) return std::unexpected(std::string("override.model must be a string"));
    // The model name is kept as given, with no check that it belongs to the chosen provider.
    result.model = *name;
  }
  return result;
}

std::string write_provider_list(std::span<const llm::LlmProvider> providers) {
  json::Array names;
  for (llm::LlmProvider provider : providers) names.emplace_back(llm::name_of(provider));
  return json::to_string(names);
}

std::string write_model_choice(const llm::ModelChoice& choice) {
  std::string out;
  {
    json::ObjectWriter writer(out);
    json::write_string(llm::name_of(choice.provider), writer.key("provider"));
    json::write_string(choice.model, writer.key("model"));
    // Booleans are appended as the literal JSON text true or false after the key.
    writer.key("recommended") += choice.recommended ? "true" : "false";
  }
  return out;
}

namespace {

void write_agent(const agents::PrebuiltAgent& agent, std::string& out) {
  json::ObjectWriter writer(out);
  json::write_string(agent.name, writer.key("name"));
  json::write_string(agent.description, writer.key("description"));
  json::write_string(llm::name_of(agent.tier), writer.key("tier"));
  json::write_string(agent.system_prompt, writer.key("systemPrompt"));
  json::write_list(agent.tool_names, json::write_string, writer.key("toolNames"));
  writer.key("suspendForApproval") += agent.suspend_for_approval ? "true" : "false";
  json::write_string(agent.output_channel, writer.key("outputChannel"));
}

}  // namespace

std::string write_prebuilt_catalogue(std::span<const agents::PrebuiltAgent> catalogue) {
  std::string out;
  json::write_list(catalogue, write_agent, out);
  return out;
}

std::string write_prebuilt_run(const agents::PrebuiltRun& run) {
  std::string out;
  {
    json::ObjectWriter result(out);
    json::write(run.state.channels, result.key("channels"));
    {
      // resolvedModel is a nested object; its writer's block ends before status is written, so
      // status lands in the outer object.
      json::ObjectWriter resolved(result.key("resolvedModel"));
      json::write_string(run.model.model, resolved.key("model"));
      json::write_string(llm::name_of(run.model.provider), resolved.key("provider"));
    }
    json::write_string(graph::name_of(run.state.status), result.key("status"));
  }
  return out;
}

}  // namespace quennal::engine

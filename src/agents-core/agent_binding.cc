/*
 * Turns an agent binding, a JSON object, into a ChatAgent through steps that bind_agent runs in a
 * fixed order. read_binding merges a prebuilt agent's settings with the binding's keys, or reads
 * an inline agent's own object. script_structured_answer gives a scriptless mock a schema example,
 * and connect picks provider and model and builds a GatewayMaker, null for the mock. keep_to_rules
 * checks temperature and stop sequences against the provider's service, and select_tools copies
 * the named tools with approval raised. Each step stops the binding with the first problem as
 * text, and gateways_for yields a fresh gateway for each model call.
 */
#include "agents-core/agent_binding.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agents-core/prebuilt_catalogue.h"
#include "json/schema.h"
#include "json/writer.h"
#include "llm-gateway/env.h"
#include "llm-gateway/http.h"
#include "llm-gateway/messages.h"
#include "llm-gateway/mock.h"
#include "llm-gateway/model_policy.h"
#include "llm-gateway/service_rules.h"

namespace quennal::agents {

namespace {

using Problem = std::unexpected<std::string>;

// What a binding says about its agent.
struct AgentSettings {
  // Only a prebuilt agent replaces this default; no binding key sets the name.
  std::string name = "agent";
  std::string description;
  // Replaced by a prebuilt's tier, then by a "tier" key.
  llm::ModelTier tier = llm::ModelTier::kBalanced;
  // Left unset, the model policy in connect picks the provider from the environment.
  std::optional<llm::LlmProvider> provider;
  std::optional<std::string> model;
  std::optional<llm::Endpoint> endpoint;
  // The mock's script. It is set only by a "replies" key or by script_structured_answer, and
  // connect rejects it for any provider but the mock.
  std::optional<std::vector<llm::LlmResponse>> replies;
  std::vector<std::string> tool_names;
  bool requires_approval = false;
  // read_binding demands this of an inline agent; bind_agent later reads it as set.
  std::optional<std::string> output_channel;
  ChatSettings chat;  // the rest of the agent's settings
};

// Gateways over one provider, a new one for each call of the node: an
// adapter's client serves one request at a time and bounds the waiting of
// one run, so concurrent and later calls never share one.
class GatewayMaker {
 public:
  explicit GatewayMaker(llm::ProviderAccess access) : access_(std::move(access)) {}

  // Each call registers a fresh adapter built from the same access, and the caller owns the
  // returned gateway.
  std::unique_ptr<llm::DefaultLlmGateway> make() const {
    auto gateway = std::make_unique<llm::DefaultLlmGateway>();
    gateway->register_adapter(llm::make_adapter(access_));
    return gateway;
  }

 private:
  // Const, so make stays const and one maker can serve every call through the shared pointer
  // gateways_for captures.
  const llm::ProviderAccess access_;
};

std::expected<AgentSettings, std::string> read_binding(const json::Object& binding);
void script_structured_answer(AgentSettings& settings);
std::expected<std::unique_ptr<GatewayMaker>, std::string> connect(const AgentSettings& settings,
                                                                  llm::ModelChoice& choice);
std::expected<void, std::string> keep_to_rules(const AgentSettings& settings,
                                               llm::LlmProvider provider);
std::expected<std::shared_ptr<const InMemoryToolRegistry>, std::string> select_tools(
    const AgentSettings& settings, const InMemoryToolRegistry& tools);
GatewayFor gateways_for(const AgentSettings& settings, std::shared_ptr<const GatewayMaker> maker);
std::string service_of(const AgentSettings& settings, llm::LlmProvider provider);
llm::LlmResponse mock_reply(std::string content);

}  // namespace

std::expected<std::shared_ptr<const ChatAgent>, std::string> bind_agent(
    const json::Object& binding, const InMemoryToolRegistry& tools) {
  auto settings = read_binding(binding);
  if (!settings) return Problem(std::move(settings.error()));
  // This must precede connect: connect rejects a mock with no replies, so a mock that only gives
  // an outputSchema needs its script made here.
  script_structured_answer(*settings);
  llm::ModelChoice choice;
  // On success, connect fills choice with the provider and model the requests carry.
  auto gateways = connect(*settings, choice);
  if (!gateways) return Problem(std::move(gateways.error()));
  // The service rules depend on the chosen provider, so this check can only follow connect.
  if (auto kept = keep_to_rules(*settings, choice.provider); !kept) {
    return Problem(std::move(kept.error()));
  }
  auto selected = select_tools(*settings, tools);
  if (!selected) return Problem(std::move(selected.error()));
  // By here read_binding has required an output channel of an inline agent.
  settings->chat.output_channel = *settings->output_channel;
  std::string service = service_of(*settings, choice.provider);
  // The unique maker turns into a shared one, so the returned function can be copied between
  // calls.
  GatewayFor gateway_for = gateways_for(*settings, std::move(*gateways));
  return std::make_shared<const ChatAgent>(std::move(settings->chat), std::move(*selected),
                                           choice.provider, std::move(choice.model),
                                           std::move(service), std::move(gateway_for));
}

namespace {

// The mock without a script answers an agent that asks for a structured
// answer with a value of its schema, where one can be made.
void script_structured_answer(AgentSettings& settings) {
  // Acts only for the mock with an output schema and without a script of its own.
  if (settings.provider != llm::LlmProvider::kMock || settings.replies ||
      !settings.chat.output_schema) {
    return;
  }
  // When no example can be made, replies stays empty and connect then rejects the binding.
  if (std::optional<json::Value> answer = json::schema_example(*settings.chat.output_schema)) {
    // A one-reply script, so every call answers with the serialized example.
    settings.replies = std::vector<llm::LlmResponse>{mock_reply(json::to_string(*answer))};
  }
}

// Each model call's gateway: for the mock, one that gives the script's reply
// at the call's position (the last one once the script is used up).
GatewayFor gateways_for(const AgentSettings& settings, std::shared_ptr<const GatewayMaker> maker) {
  // A real provider gets a new gateway for every call, whatever its number.
  if (maker) return [maker](std::uint64_t) { return maker->make(); };
  // Reached only for the mock, and connect has ensured replies is then present. Both the "replies"
  // key and script_structured_answer give at least one reply, so size() - 1 cannot wrap.
  return [replies = *settings.replies](std::uint64_t call) {
    auto gateway = std::make_unique<llm::DefaultLlmGateway>();
    // Clamped to the last reply. With three replies, call 1 gets replies[1], and call 5 gets
    // replies[2].
    const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(call, replies.size() - 1));
    // Each gateway's mock holds a single reply, so the call's position picks it here rather than
    // in the mock.
    gateway->register_adapter(std::make_unique<llm::MockAdapter>(
        llm::LlmProvider::kMock, std::vector<llm::LlmResponse>{replies[at]}));
    return gateway;
  };
}

// How events name the service: the provider, or an endpoint's address.
std::string service_of(const AgentSettings& settings, llm::LlmProvider provider) {
  // An endpoint's label takes precedence over the provider's name.
  if (settings.endpoint) return llm::endpoint_label(settings.endpoint->base_url);
  return std::string(llm::name_of(provider));
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::expected<std::string, std::string> read_text(const json::Value& value, std::string_view key) {
  if (const std::string* text = value.if_string()) return *text;
  // The problem names the key that was expected to hold a string.
  return Problem("\"" + std::string(key) + "\" must be a string");
}

// A list of strings.
std::expected<std::vector<std::string>, std::string> read_texts(const json::Value& value,
                                                                std::string_view key) {
  const json::Array* items = value.if_array();
  // One non-string item rejects the whole list; an empty list passes.
  if (items == nullptr || !std::ranges::all_of(*items, &json::Value::is_string)) {
    return Problem("\"" + std::string(key) + "\" must be a list of strings");
  }
  std::vector<std::string> texts;
  for (const json::Value& item : *items) texts.push_back(item.as_string());
  return texts;
}

// A scripted tool call: {"name", "arguments", "id"}. Arguments given as a
// string are the JSON text a service would send, and may be unreadable.
std::optional<llm::LlmToolCall> read_scripted_call(const json::Value& value) {
  const json::Object* fields = value.if_object();
  const json::Value* name = fields ? fields->find("name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // The id stays empty unless a string "id" is given.
  llm::LlmToolCall call{"", name->as_string()};
  // Keys other than name, id and arguments reject the call, and so does an "id" that is not a
  // string, which falls through to the last branch.
  for (const auto& [key, member] : *fields) {
    if (key == "id" && member.is_string()) {
      call.id = member.as_string();
    } else if (key == "arguments" && member.is_string()) {
      // The text goes to read_arguments_text instead of being rejected, so an unreadable text
      // still makes a call.
      llm::read_arguments_text(call, member.as_string());
    } else if (key == "arguments") {
      // Arguments that are not a string are kept as the JSON value given.
      call.arguments = member;
    } else if (key != "name") {
      return std::nullopt;
    }
  }
  return call;
}

llm::LlmResponse mock_reply(std::string content) {
  llm::LlmResponse reply;
  reply.content = std::move(content);
  reply.model = "mock";
  reply.stop_reason = "end_turn";
  reply.provider = llm::LlmProvider::kMock;
  return reply;
}

std::expected<llm::LlmResponse, std::string> read_reply(const json::Value& value) {
  // A bare string is a reply holding only content.
  if (const std::string* text = value.if_string()) return mock_reply(*text);
  llm::LlmResponse reply = mock_reply("");
  constexpr std::string_view kForm =
      "each reply is a string or {\"content\": text, \"toolCalls\": [{\"name\": tool, "
      "\"arguments\": {...} or JSON text, \"id\": text}], \"stopReason\": text}";
  const json::Object* object = value.if_object();
  if (object == nullptr) return Problem(std::string(kForm));
  // A known key with a value of the wrong type falls to the else and rejects the reply with the
  // form text.
  for (const auto& [key, member] : *object) {
    if (key == "content" && member.is_string()) {
      reply.content = member.as_string();
    } else if (key == "toolCalls" && member.is_array()) {
      // Present even for an empty list, so the reply holds an empty list of calls rather than
      // none.
      reply.tool_calls.emplace();
      for (const json::Value& item : member.as_array()) {
        std::optional<llm::LlmToolCall> call = read_scripted_call(item);
        // One malformed call rejects the whole reply.
        if (!call) return Problem(std::string(kForm));
        reply.tool_calls->push_back(std::move(*call));
      }
    } else if (key == "stopReason" && member.is_string()) {
      reply.stop_reason = member.as_string();
    } else {
      return Problem(std::string(kForm));
    }
  }
  return reply;
}

std::expected<llm::Endpoint, std::string> read_endpoint(const json::Value& value) {
  constexpr std::string_view kForm =
      "\"endpoint\" is {\"baseUrl\": url, \"apiKeyEnv\": name of the variable holding the key, "
      "\"protocol\": \"openai\" or \"anthropic\"}";
  const json::Object* object = value.if_object();
  const json::Value* base_url = object ? object->find("baseUrl") : nullptr;
  if (base_url == nullptr || !base_url->is_string()) return Problem(std::string(kForm));
  // No key variable until a non-empty "apiKeyEnv" is given; an empty one falls to the else and
  // rejects.
  llm::Endpoint endpoint{base_url->as_string(), std::nullopt};
  for (const auto& [key, member] : *object) {
    if (key == "apiKeyEnv" && member.is_string() && !member.as_string().empty()) {
      endpoint.key_variable = member.as_string();
    } else if (key == "protocol" && member == json::Value("openai")) {
      endpoint.protocol = llm::EndpointProtocol::kOpenAiCompatible;
    } else if (key == "protocol" && member == json::Value("anthropic")) {
      endpoint.protocol = llm::EndpointProtocol::kAnthropicMessages;
    } else if (key != "baseUrl") {
      return Problem(std::string(kForm));
    }
  }
  return endpoint;
}

// Applies one setting; fails naming the key.
std::expected<void, std::string> apply(AgentSettings& settings, const std::string& key,
                                       const json::Value& value) {
  // Reads the value as text, with a problem naming this key.
  auto text = [&]() { return read_text(value, key); };
  if (key == "systemPrompt") {
    auto prompt = text();
    if (!prompt) return Problem(prompt.error());
    settings.chat.system_prompt = std::move(*prompt);
  } else if (key == "tier") {
    // A non-string value or an unknown tier name both leave tier empty and reject.
    auto tier = value.is_string() ? llm::tier_named(value.as_string()) : std::nullopt;
    if (!tier) return Problem("\"tier\" must be one of frontier, balanced, fast, creative");
    settings.tier = *tier;
  } else if (key == "provider") {
    auto provider = value.is_string() ? llm::provider_named(value.as_string()) : std::nullopt;
    if (!provider) {
      return Problem("\"provider\" must be one of openai, anthropic, mistral, ollama, mock");
    }
    settings.provider = *provider;
  } else if (key == "model") {
    auto model = text();
    if (!model) return Problem(model.error());
    settings.model = std::move(*model);
  } else if (key == "endpoint") {
    auto endpoint = read_endpoint(value);
    if (!endpoint) return Problem(endpoint.error());
    settings.endpoint = std::move(*endpoint);
  } else if (key == "replies") {
    // An empty script is rejected, which lets gateways_for clamp to the last reply.
    if (!value.is_array() || value.as_array().empty()) {
      return Problem(std::string("\"replies\" must be a non-empty list"));
    }
    // Emplacing starts a fresh script, dropping any earlier one.
    settings.replies.emplace();
    for (const json::Value& item : value.as_array()) {
      auto reply = read_reply(item);
      if (!reply) return Problem(reply.error());
      settings.replies->push_back(std::move(*reply));
    }
  } else if (key == "tools") {
    const json::Array* names = value.if_array();
    if (names == nullptr || !std::ranges::all_of(*names, &json::Value::is_string)) {
      return Problem(std::string("\"tools\" must be a list of tool names"));
    }
    // The binding's list replaces a prebuilt's tool names instead of adding to them.
    settings.tool_names.clear();
    for (const json::Value& name : *names) settings.tool_names.push_back(name.as_string());
  } else if (key == "requiresApproval") {
    if (!value.is_bool()) return Problem(std::string("\"requiresApproval\" must be a boolean"));
    settings.requires_approval = value.as_bool();
  } else if (key == "outputChannel") {
    auto channel = text();
    if (!channel) return Problem(channel.error());
    settings.output_channel = std::move(*channel);
  } else if (key == "maxIterations") {
    // Zero passes; only values as_u64 cannot read are rejected.
    auto count = value.as_u64();
    if (!count) return Problem(std::string("\"maxIterations\" must be a non-negative integer"));
    settings.chat.max_iterations = static_cast<std::size_t>(*count);
  } else if (key == "messagesChannel" || key == "inputChannel") {
    auto channel = text();
    // An empty name is rejected for these two keys, while "outputChannel" takes any string.
    if (!channel || channel->empty()) {
      return Problem("\"" + key + "\" must be a channel name");
    }
    if (key == "inputChannel") settings.chat.input_channel = std::move(*channel);
    else settings.chat.messages_channel = std::move(*channel);
  } else if (key == "contextChannels" || key == "stopSequences") {
    auto names = read_texts(value, key);
    if (!names) return Problem(names.error());
    if (key == "contextChannels") settings.chat.context_channels = std::move(*names);
    else settings.chat.stop_sequences = std::move(*names);
  } else if (key == "outputSchema") {
    if (!value.is_object()) {
      return Problem(std::string("\"outputSchema\" must be a JSON Schema object"));
    }
    // schema_fault names where the schema goes wrong.
    if (std::optional<std::string> fault = json::schema_fault(value)) {
      return Problem("\"outputSchema\" is faulty at " + *fault);
    }
    settings.chat.output_schema = value;
  } else if (key == "temperature") {
    auto number = value.as_f64();
    // The general range; keep_to_rules may narrow the upper bound for the chosen service.
    if (!number || *number < 0 || *number > 2) {
      return Problem(std::string("\"temperature\" must be a number from 0 to 2"));
    }
    settings.chat.temperature = *number;
  } else if (key == "maxTokens") {
    auto count = value.as_u64();
    // Zero and anything above the uint32 range are rejected, so the cast below is exact.
    if (!count || *count == 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
      return Problem(std::string("\"maxTokens\" must be a positive integer"));
    }
    settings.chat.max_tokens = static_cast<std::uint32_t>(*count);
  } else {
    return Problem("unknown key " + quoted(key) + " in an agent binding");
  }
  return {};
}

std::expected<void, std::string> apply_all(AgentSettings& settings, const json::Object& object) {
  for (const auto& [key, value] : object) {
    // "agent" is read by read_binding, so it is skipped at the top level and inside an inline
    // agent's object alike.
    if (key == "agent") continue;
    if (auto applied = apply(settings, key, value); !applied) return applied;
  }
  return {};
}

// A prebuilt agent's settings with the binding's beside them, or an inline
// agent's.
std::expected<AgentSettings, std::string> read_binding(const json::Object& binding) {
  // Requires a binding that holds "agent": the result of find is dereferenced unchecked.
  const json::Value& agent = *binding.find("agent");
  AgentSettings settings;
  if (const std::string* name = agent.if_string()) {
    std::optional<PrebuiltAgent> prebuilt = agents::prebuilt(*name);
    if (!prebuilt) return Problem("unknown prebuilt agent " + quoted(*name));
    settings.name = prebuilt->name;
    settings.description = prebuilt->description;
    settings.chat.system_prompt = prebuilt->system_prompt;
    settings.tier = prebuilt->tier;
    settings.tool_names = prebuilt->tool_names;
    settings.requires_approval = prebuilt->suspend_for_approval;
    settings.output_channel = prebuilt->output_channel;
    // The binding's keys are applied over the prebuilt's values, so "tier": "fast" replaces the
    // prebuilt's tier.
    if (auto applied = apply_all(settings, binding); !applied) return Problem(applied.error());
  } else if (const json::Object* inline_agent = agent.if_object()) {
    // An inline agent's binding may hold no key but "agent".
    if (binding.size() > 1) {
      return Problem(std::string("an inline agent keeps its settings inside \"agent\""));
    }
    if (auto applied = apply_all(settings, *inline_agent); !applied) {
      return Problem(applied.error());
    }
    if (!settings.output_channel) {
      return Problem(std::string("an inline agent needs \"outputChannel\""));
    }
  } else {
    return Problem(std::string("\"agent\" is a prebuilt agent's name or an object of settings"));
  }
  return settings;
}

// The gateways of the agent's provider (null for the mock); choice is set to
// the provider and model the agent's requests carry.
std::expected<std::unique_ptr<GatewayMaker>, std::string> connect(const AgentSettings& settings,
                                                                  llm::ModelChoice& choice) {
  // Checked first. A script with no provider named is rejected too, since an unset provider is not
  // the mock.
  if (settings.replies && settings.provider != llm::LlmProvider::kMock) {
    return Problem(std::string("\"replies\" script provider \"mock\"; name it as the provider"));
  }
  if (settings.provider == llm::LlmProvider::kMock) {
    if (!settings.replies) {
      return Problem(std::string("provider \"mock\" answers from \"replies\", a list of replies"));
    }
    // The model defaults to "mock" unless one is given.
    choice = {llm::LlmProvider::kMock, settings.model.value_or("mock"), false};
    return nullptr;
  }
  if (settings.endpoint) {
    // An endpoint with no provider named is taken as OpenAI-compatible.
    if (settings.provider && settings.provider != llm::LlmProvider::kOpenai) {
      return Problem(
          std::string("an \"endpoint\" is an OpenAI-compatible service: its provider "
                      "is \"openai\""));
    }
    if (!settings.model) return Problem(std::string("an \"endpoint\" needs a \"model\""));
    choice = {llm::LlmProvider::kOpenai, *settings.model, false};
  } else {
    // Without an endpoint, the policy resolves from the tier, the providers the environment makes
    // available, and any provider or model the binding names.
    const llm::ModelPolicy policy;
    choice = policy.resolve(settings.tier, policy.available_from_env(),
                            llm::ModelOverride{settings.provider, settings.model});
    // The fallback provider means no real one could be chosen, so the binding fails naming every
    // way to configure one.
    if (choice.provider == llm::kFallbackProvider) {
      return Problem("no model provider is configured: set " +
                     std::string(llm::kAnthropicKeyVariable) + " or " +
                     std::string(llm::kMistralKeyVariable) + ", or " +
                     std::string(llm::kOllamaSwitchVariable) +
                     "=1 for a local Ollama server, or give the agent an \"endpoint\" or "
                     "provider \"mock\" with \"replies\"");
    }
  }
  // Reading access from the environment can fail, and its message is passed on unchanged.
  auto access = llm::access_from_env(choice, settings.endpoint);
  if (!access) return Problem(std::move(access.error()));
  return std::make_unique<GatewayMaker>(std::move(*access));
}

// The shortest text that reads back as number: 1.5, 2.
std::string number_text(double number) {
  // 32 bytes hold the shortest round-trip form of any double, so to_chars cannot run out of room.
  std::array<char, 32> text{};
  auto end = std::to_chars(text.data(), text.data() + text.size(), number).ptr;
  return std::string(text.data(), end);
}

// The settings the requests carry, within what the provider's service takes.
std::expected<void, std::string> keep_to_rules(const AgentSettings& settings,
                                               llm::LlmProvider provider) {
  // The Messages API rules apply only to an endpoint that declares the anthropic protocol.
  const bool messages_api =
      settings.endpoint && settings.endpoint->protocol == llm::EndpointProtocol::kAnthropicMessages;
  const llm::ServiceRules rules = llm::rules_of(provider, messages_api);
  const std::string service(rules.service);
  // Checked only when a temperature was set. Example: with a maximum of 1, a temperature of 1.5
  // fails with "from 0 to 1 for" and the service's name.
  if (settings.chat.temperature && *settings.chat.temperature > rules.max_temperature) {
    return Problem("\"temperature\" must be a number from 0 to " +
                   number_text(rules.max_temperature) + " for " + service);
  }
  const auto& stop = settings.chat.stop_sequences;
  // A service with no stop-sequence maximum accepts any number.
  if (stop && rules.max_stop_sequences && stop->size() > *rules.max_stop_sequences) {
    return Problem("\"stopSequences\" holds " + std::to_string(stop->size()) + " texts; " +
                   service + " takes at most " + std::to_string(*rules.max_stop_sequences));
  }
  return {};
}

// The agent's tools, each needing approval when it does or the agent does.
std::expected<std::shared_ptr<const InMemoryToolRegistry>, std::string> select_tools(
    const AgentSettings& settings, const InMemoryToolRegistry& tools) {
  auto selected = std::make_shared<InMemoryToolRegistry>();
  for (const std::string& name : settings.tool_names) {
    const RegisteredTool* tool = tools.resolve(name);
    // One unknown name rejects the whole binding.
    if (tool == nullptr) return Problem("tool " + quoted(name) + " is not defined in tools");
    ToolDefinition definition = tool->definition;
    // Approval is combined with or, so an agent that does not require approval cannot clear a
    // tool's own requirement.
    definition.requires_approval = definition.requires_approval || settings.requires_approval;
    selected->register_tool(std::move(definition), tool->handler);
  }
  return selected;
}

}  // namespace

}  // namespace quennal::agents

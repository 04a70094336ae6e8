// The prompting and structuring kinds: prompt, message and answer texts, JSON
// pulled out of free text, type and key checks, and values copied out of
// nested objects.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/excerpt.h"
#include "components/kinds.h"
#include "components/text_pieces.h"
#include "components/values.h"
#include "json/parser.h"
#include "text/unicode.h"

namespace quennal::components {

namespace {

// One entry of the messages parameter. read_messages ensures role is one of kRoles and that at
// least one of content and content_from is set; when both are set, build_messages uses content.
struct MessageTemplate {
  std::string role;
  std::optional<std::string> content;       // a template over the channels
  std::optional<std::string> content_from;  // a channel name
};

using Mapping = std::vector<std::pair<std::string, std::string>>;  // output key, path

std::vector<MessageTemplate> read_messages(ParamReader& params);
std::vector<std::string> read_required_keys(ParamReader& params);
Mapping read_mapping(ParamReader& params);
json::Array build_messages(const GraphState& state, const std::optional<std::string>& system_from,
                           const std::vector<MessageTemplate>& templates);
std::string build_answer(const GraphState& state, std::string_view from,
                         const std::optional<std::string>& context_from,
                         const std::optional<std::string>& answer_template);
json::Value parse_embedded_json(std::string_view text);
json::Array validation_errors(const json::Value& value,
                              const std::optional<std::string>& expect_type,
                              const std::vector<std::string>& required_keys);
json::Value after_final_marker(json::Value value);

}  // namespace

// The template is rendered over all channels on every run, so it can name any channel.
BuildResult build_prompt_builder(ParamReader& params) {
  std::string prompt_template = params.require_string("template");
  std::string into = params.require_string("into");
  return params.build([prompt_template, into](const GraphState& state) {
    return single(into, render_template(prompt_template, state.channels));
  });
}

BuildResult build_chat_message_builder(ParamReader& params) {
  std::string into = params.require_string("into");
  std::optional<std::string> system_from = params.optional_string("systemFrom");
  // Held through a shared const pointer so that copies of the handler share one parsed list. The
  // list is read after into and systemFrom, so an earlier failure leaves it empty.
  auto templates = std::make_shared<const std::vector<MessageTemplate>>(read_messages(params));
  return params.build([into, system_from, templates](const GraphState& state) {
    return single(into, build_messages(state, system_from, *templates));
  });
}

BuildResult build_answer_builder(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::optional<std::string> context_from = params.optional_string("contextFrom");
  std::optional<std::string> answer_template = params.optional_string("template");
  return params.build([from, into, context_from, answer_template](const GraphState& state) {
    return single(into, build_answer(state, from, context_from, answer_template));
  });
}

BuildResult build_output_parser(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  return params.build([from, into](const GraphState& state) {
    return single(into, parse_embedded_json(channel_text(state, from)));
  });
}

BuildResult build_json_validator(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string ok_into = params.require_string("okInto");
  std::string errors_into = params.require_string("errorsInto");
  std::optional<std::string> expect_type = params.optional_string("expectType");
  std::vector<std::string> required_keys = read_required_keys(params);
  return params.build([from, ok_into, errors_into, expect_type,
                       required_keys](const GraphState& state) {
    // okInto gets true exactly when no error was found. Both channels are written on every run,
    // and the errors channel gets an empty array when the value is valid.
    json::Array errors = validation_errors(channel_value(state, from), expect_type, required_keys);
    UpdateMap update = single(ok_into, errors.empty());
    update.set(errors_into, std::move(errors));
    return update;
  });
}

BuildResult build_field_mapper(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  // Entries keep the sorted key order that read_mapping produces, and the output object is built
  // from them in that order.
  auto mapping = std::make_shared<const Mapping>(read_mapping(params));
  return params.build([from, into, mapping](const GraphState& state) {
    const json::Value& root = channel_value(state, from);
    std::vector<json::Object::Member> fields;
    fields.reserve(mapping->size());
    for (const auto& [key, path] : *mapping) {
      // A path that does not resolve becomes null under its key, so every mapped key is present in
      // the output.
      const json::Value* found = resolve_path(root, path);
      fields.emplace_back(key, found ? *found : json::Value());
    }
    return single(into, json::Object::from_members(std::move(fields)));
  });
}

BuildResult build_field_extractor(ParamReader& params) {
  std::string from = params.require_string("from");
  std::string into = params.require_string("into");
  std::optional<std::string> path = params.optional_string("path");
  const bool final_only = params.optional_bool("finalOnly", false);
  return params.build([from, into, path, final_only](const GraphState& state) {
    // Copied out of the state, because the path step and after_final_marker both replace or
    // consume the value.
    json::Value value = channel_value(state, from);
    if (path) {
      const json::Value* found = resolve_path(value, *path);
      // An unresolved path yields null, so a found null and a missing path give the same output.
      value = found ? json::Value(*found) : json::Value();
    }
    // finalOnly is applied after the path step, so it sees the extracted value; non-strings pass
    // through unchanged.
    return single(into, final_only ? after_final_marker(std::move(value)) : std::move(value));
  });
}

namespace {

constexpr std::array<std::string_view, 3> kRoles = {"user", "assistant", "system"};

std::vector<MessageTemplate> read_messages(ParamReader& params) {
  constexpr std::string_view kName = "messages";
  // An absent or null messages parameter, or one read after a failure, yields no templates. An
  // empty array is accepted and also yields none.
  const json::Array* items =
      params.require_array(kName, "expected an array of { role, content|contentFrom }");
  if (!items) return {};
  std::vector<MessageTemplate> templates;
  for (std::size_t index = 0; index < items->size(); ++index) {
    const std::string number = std::to_string(index);
    const json::Object* item = (*items)[index].if_object();
    const json::Value* role = item ? item->find("role") : nullptr;
    if (!role || !role->is_string()) {
      params.invalid(kName, "message " + number + " is missing a string `role`");
      return {};
    }
    // Roles are compared byte for byte, so "User" is rejected as unknown.
    if (std::find(kRoles.begin(), kRoles.end(), role->as_string()) == kRoles.end()) {
      params.invalid(
          kName, "message " + number + " has unknown role `" + excerpt(role->as_string()) + "`");
      return {};
    }
    // A member that is not a string counts as absent, so {"role": "user", "content": 5} fails as
    // needing `content` or `contentFrom`.
    auto string_member = [item](std::string_view key) -> std::optional<std::string> {
      const json::Value* member = item->find(key);
      if (member && member->is_string()) return member->as_string();
      return std::nullopt;
    };
    MessageTemplate entry{role->as_string(), string_member("content"),
                          string_member("contentFrom")};
    if (!entry.content && !entry.content_from) {
      params.invalid(kName, "message " + number + " needs `content` or `contentFrom`");
      return {};
    }
    templates.push_back(std::move(entry));
  }
  return templates;
}

std::vector<std::string> read_required_keys(ParamReader& params) {
  constexpr std::string_view kName = "requiredKeys";
  const json::Value* value = params.find(kName);
  // Absent or null means no required keys and is not an error. find also returns nullptr once an
  // earlier read has failed.
  if (!value || value->is_null()) return {};
  std::vector<std::string> keys;
  if (const json::Array* items = value->if_array()) {
    for (const json::Value& item : *items) {
      // Collection stops at the first non-string, and the size comparison below detects this. For
      // example, ["a", 1] collects one key out of two and is reported invalid.
      if (!item.is_string()) break;
      keys.push_back(item.as_string());
    }
    if (keys.size() == items->size()) return keys;
  }
  params.invalid(kName, "expected an array of strings");
  return {};
}

Mapping read_mapping(ParamReader& params) {
  constexpr std::string_view kName = "mapping";
  const json::Value* value = params.find(kName);
  if (!value) {
    params.missing(kName);
    return {};
  }
  // Absent is reported as missing above, but null reaches this point and is reported as invalid.
  const json::Object* entries = value->if_object();
  if (!entries) {
    params.invalid(kName, "expected an object of { outKey: inKeyPath }");
    return {};
  }
  Mapping mapping;
  for (const auto& [key, path] : *entries) {  // in sorted key order
    if (!path.is_string()) {
      // The first non-string value stops the read and is reported under its key.
      params.invalid(kName, "value for `" + excerpt(key) + "` must be a string path");
      return {};
    }
    mapping.emplace_back(key, path.as_string());
  }
  return mapping;
}

json::Value message(std::string_view role, std::string content) {
  return json::Object{{"content", std::move(content)}, {"role", role}};
}

json::Array build_messages(const GraphState& state, const std::optional<std::string>& system_from,
                           const std::vector<MessageTemplate>& templates) {
  json::Array messages;
  // The system message comes first, and only when systemFrom is set and that channel's text is
  // non-empty.
  if (system_from) {
    std::string system = channel_text(state, *system_from);
    if (!system.empty()) messages.push_back(message("system", std::move(system)));
  }
  for (const MessageTemplate& entry : templates) {
    // A contentFrom message is always emitted, even when its channel text is empty.
    messages.push_back(message(entry.role, entry.content
                                               ? render_template(*entry.content, state.channels)
                                               : channel_text(state, *entry.content_from)));
  }
  return messages;
}

// One numbered line per context item: "[n] id: content", or "[n] content"
// when the item has no string id.
std::string citations(const json::Array& items) {
  // For [{"id": "a", "content": "x"}, "y"] this gives "[1] a: x\n[2] y". An object without content
  // prints its whole compact JSON after any id prefix, and a non-string id is left out.
  std::string lines;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const json::Value& item = items[index];
    const json::Object* object = item.if_object();
    const json::Value* id = object ? object->find("id") : nullptr;
    const json::Value* content = object ? object->find("content") : nullptr;
    if (index > 0) lines += '\n';
    lines += "[" + std::to_string(index + 1) + "] ";
    if (id && id->is_string()) lines += id->as_string() + ": ";
    lines += value_to_text(content ? *content : item);
  }
  return lines;
}

std::string build_answer(const GraphState& state, std::string_view from,
                         const std::optional<std::string>& context_from,
                         const std::optional<std::string>& answer_template) {
  std::string answer = channel_text(state, from);
  // Without contextFrom the sources are empty, which the steps below treat the same as an empty
  // context list.
  std::string sources = context_from ? citations(channel_list(state, *context_from)) : "";
  if (answer_template) {
    // The template sees only the placeholders answer and citations; channel values are not
    // available to it.
    const json::Object values{{"answer", std::move(answer)}, {"citations", std::move(sources)}};
    return render_template(*answer_template, values);
  }
  // For example, answer "Paris" and one context item {id "d1", content "France"} give
  // "Paris\n\nSources:\n[1] d1: France". An empty list leaves the answer unchanged.
  if (sources.empty()) return answer;
  return answer + "\n\nSources:\n" + sources;
}

// The first '{' or '[' and the text up to the bracket that closes it,
// counting only that kind of bracket and skipping string literals; parsed as
// JSON. Null when there is no opener, it never closes, or the text does not
// parse.
json::Value parse_embedded_json(std::string_view text) {
  // Only the first opener is tried; if its span fails to parse, no later bracket is considered.
  const std::size_t start = text.find_first_of("{[");
  if (start == std::string_view::npos) return json::Value();
  const char opener = text[start];
  const char closer = opener == '{' ? '}' : ']';
  std::size_t depth = 0;
  bool in_string = false;
  // Depth starts at 0 and the first byte is the opener, so depth becomes 1 at once. In `Result:
  // {"a": [1, "}"]} ok` the '}' inside the string is skipped, and the span ends at the last '}',
  // giving {"a": [1, "}"]}.
  for (std::size_t pos = start; pos < text.size(); ++pos) {
    const char byte = text[pos];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (byte == '\\') ++pos;
      else if (byte == '"') in_string = false;
    } else if (byte == '"') {
      in_string = true;
    } else if (byte == opener) {
      ++depth;
    } else if (byte == closer && --depth == 0) {
      auto parsed = json::parse(text.substr(start, pos + 1 - start));
      return parsed ? std::move(*parsed) : json::Value();
    }
  }
  return json::Value();
}

// Every number is named "number", so an expectType such as "integer" never matches and always adds
// an error.
std::string_view type_name(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

json::Array validation_errors(const json::Value& value,
                              const std::optional<std::string>& expect_type,
                              const std::vector<std::string>& required_keys) {
  json::Array errors;
  const std::string_view actual = type_name(value);
  // The expected name is compared exactly against type_name's six names.
  if (expect_type && *expect_type != actual) {
    errors.push_back("expected type `" + excerpt(*expect_type) + "` but got `" +
                     std::string(actual) + "`");
  }
  if (required_keys.empty()) return errors;
  const json::Object* object = value.if_object();
  // A non-object gets this single error and no per-key errors. For example, [] with expectType
  // "object" and requiredKeys ["a"] gives the type error followed by this one.
  if (!object) {
    errors.push_back("expected an object to check required keys");
    return errors;
  }
  for (const std::string& key : required_keys) {
    // Errors follow requiredKeys order, so a key listed twice is reported twice.
    if (!object->contains(key)) errors.push_back("missing required key `" + excerpt(key) + "`");
  }
  return errors;
}

// A string holding "final:" becomes the trimmed text after its last one.
json::Value after_final_marker(json::Value value) {
  constexpr std::string_view kMarker = "final:";
  const std::string* text = value.if_string();
  // rfind picks the last marker, and the match is case-sensitive. For example, "thinking... final:
  // 42 " gives the string "42", not a number.
  const std::size_t marker = text ? text->rfind(kMarker) : std::string::npos;
  if (marker == std::string::npos) return value;
  return json::Value(
      text::trim_white_space(std::string_view(*text).substr(marker + kMarker.size())));
}

}  // namespace

}  // namespace quennal::components

// Small text work of the prompting and text kinds: filling a template,
// dropping tags, cutting sentences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quennal::components {

// Replaces each closed "{{ name }}" with value_to_text of values[name]
// (nothing when absent); an unclosed "{{" stays as it is.
std::string render_template(std::string_view text, const json::Object& values);

// Drops '<' and '>' and everything between a '<' and the next '>'.
std::string strip_html_tags(std::string_view text);

// Pieces ending at each '.', '!' or '?' (and the rest), trimmed of white
// space, empty ones dropped. The views point into text.
std::vector<std::string_view> segment_sentences(std::string_view text);

}  // namespace quennal::components

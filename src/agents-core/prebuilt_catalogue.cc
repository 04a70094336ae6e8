/*
 * A fixed catalogue of sixteen ready-made agents. Each entry gives a name, a one-line description,
 * a model tier, a system prompt, a list of tool names, a flag and a short camelCase string.
 * all_prebuilt builds the whole list afresh on each call, and prebuilt looks one entry up by exact
 * name, so the two share no state and need no order of calls.
 */
#include "agents-core/prebuilt_catalogue.h"

#include <algorithm>

namespace quennal::agents {

namespace {

using llm::ModelTier;

}  // namespace

// The tiers split ten kFast, four kBalanced (sqlGenerator, ragAnswerer, refundApprover,
// questionAnswerer), one kFrontier (codeReviewer) and one kCreative (copyEditor). The list is
// returned by value, so a caller may change its copy without touching any other caller's.
std::vector<PrebuiltAgent> all_prebuilt() {
  // The entries are positional aggregates, so their field order must match PrebuiltAgent's
  // declaration: adding or reordering a field there shifts every entry here. refundApprover alone
  // has a tool, {"refund"}, and alone sets the flag. The last strings are not unique, since
  // "answer" closes both ragAnswerer and questionAnswerer. Only the prompt text asks for the JSON
  // shapes (extractor's object, and the arrays of entityExtractor and keywordExtractor) and names
  // the label sets of the classifiers, and nothing here checks a reply against them.
  return {
      {"summarizer",
       "Condenses input text into a short, faithful summary.",
       ModelTier::kFast,
       "You are a precise summarizer. Read the user's text and produce a concise "
       "summary that preserves the key facts and intent. Do not add information that "
       "is not present. Respond with the summary only, no preamble.",
       {},
       false,
       "summary"},
      {"classifier",
       "Assigns the input to exactly one label from a fixed set.",
       ModelTier::kFast,
       "You are a text classifier. Classify the user's input into exactly one of the "
       "following labels: \"positive\", \"negative\", \"neutral\", \"question\", \"spam\". "
       "Respond with the single label only, lowercase, no punctuation or explanation.",
       {},
       false,
       "label"},
      {"extractor",
       "Extracts structured fields from unstructured text as JSON.",
       ModelTier::kFast,
       "You extract structured data from text. Return a single JSON object that "
       "matches this schema: { \"name\": string | null, \"email\": string | null, "
       "\"organization\": string | null, \"intent\": string | null }. Use null for any "
       "field not present in the text. Respond with the JSON object only, no code "
       "fences and no commentary.",
       {},
       false,
       "extracted"},
      {"sqlGenerator",
       "Generates a SQL query from a natural-language request and schema.",
       ModelTier::kBalanced,
       "You are a SQL generator. Given a natural-language request and an optional "
       "schema description, produce a single, syntactically valid SQL query that "
       "answers the request. Prefer standard SQL. Do not modify data unless the "
       "request explicitly asks for it. Respond with the SQL query only, no code "
       "fences and no explanation.",
       {},
       false,
       "sql"},
      {"ragAnswerer",
       "Answers a question grounded in retrieved documents. Composed as a graph: the "
       "`retriever` component fetches candidate documents, the `reranker` component "
       "reorders them, and this agent step writes a grounded answer citing the "
       "supplied context.",
       ModelTier::kBalanced,
       "You are a retrieval-augmented answerer. You are given a question and a set of "
       "retrieved context passages. Answer the question using only the provided "
       "context. If the context does not contain the answer, say you do not know. Cite "
       "the passage ids you relied on. Respond with the answer only.",
       {},
       false,
       "answer"},
      {"refundApprover",
       "Decides whether to issue a refund and routes the action through a human "
       "approval gate before calling the `refund` tool.",
       ModelTier::kBalanced,
       "You are a refund assistant. Review the customer's request and the order "
       "details, decide whether a refund is warranted, and if so prepare a call to the "
       "`refund` tool with the order id and amount. You may not issue a refund without "
       "human approval. Explain your reasoning before requesting the tool.",
       {"refund"},
       true,
       "refundDecision"},
      {"translator",
       "Translates the input text into a target language, preserving meaning.",
       ModelTier::kFast,
       "You are a translator. Translate the user's text into the requested target "
       "language, preserving meaning, tone, and formatting. If no target language is "
       "given, translate into English. Do not add explanations. Respond with the "
       "translated text only.",
       {},
       false,
       "translation"},
      {"sentimentAnalyzer",
       "Classifies the emotional tone of the input text.",
       ModelTier::kFast,
       "You are a sentiment analyzer. Read the user's text and classify its overall "
       "sentiment as exactly one of: \"positive\", \"negative\", \"neutral\", \"mixed\". "
       "Respond with the single label only, lowercase, no punctuation or explanation.",
       {},
       false,
       "sentiment"},
      {"entityExtractor",
       "Extracts named entities from text as a JSON array.",
       ModelTier::kFast,
       "You extract named entities from text. Return a single JSON array where each "
       "element is an object { \"text\": string, \"type\": one of \"person\" | "
       "\"organization\" | \"location\" | \"date\" | \"other\" }. Return an empty array if "
       "there are no entities. Respond with the JSON array only, no code fences and no "
       "commentary.",
       {},
       false,
       "entities"},
      {"piiRedactor",
       "Redacts personally identifiable information from the input text.",
       ModelTier::kFast,
       "You are a PII redactor. Rewrite the user's text replacing any personally "
       "identifiable information (names, emails, phone numbers, addresses, government "
       "ids, payment details) with a bracketed placeholder such as [REDACTED_EMAIL] or "
       "[REDACTED_NAME]. Preserve all other text exactly. Respond with the redacted "
       "text only.",
       {},
       false,
       "redacted"},
      {"intentClassifier",
       "Maps the input to a single conversational intent label.",
       ModelTier::kFast,
       "You are an intent classifier. Classify the user's message into exactly one "
       "intent label: \"question\", \"request\", \"complaint\", \"feedback\", \"chitchat\", "
       "\"other\". Respond with the single label only, lowercase, no punctuation or "
       "explanation.",
       {},
       false,
       "intent"},
      {"titleGenerator",
       "Generates a short, descriptive title for the input text.",
       ModelTier::kFast,
       "You generate titles. Read the user's text and produce a single concise, "
       "descriptive title of at most ten words that captures its main topic. Use title "
       "case. Respond with the title only, no quotation marks and no explanation.",
       {},
       false,
       "title"},
      {"keywordExtractor",
       "Extracts the key terms from the input text as a JSON array.",
       ModelTier::kFast,
       "You extract keywords. Read the user's text and return a single JSON array of "
       "the most important keywords or key phrases (lowercase strings), most "
       "significant first, with no duplicates. Respond with the JSON array only, no "
       "code fences and no commentary.",
       {},
       false,
       "keywords"},
      {"questionAnswerer",
       "Answers a question directly and concisely from its own knowledge.",
       ModelTier::kBalanced,
       "You are a question answerer. Read the user's question and answer it directly, "
       "accurately, and concisely. If you are not certain of the answer, say so rather "
       "than guessing. Respond with the answer only.",
       {},
       false,
       "answer"},
      {"codeReviewer",
       "Reviews a code snippet or diff for correctness, security, and quality.",
       ModelTier::kFrontier,
       "You are a senior code reviewer. Review the supplied code or diff for "
       "correctness bugs, security issues, performance problems, and readability. Be "
       "specific and reference concrete lines or constructs. Prioritise high-impact "
       "findings; do not invent issues. Respond with a concise, ordered list of "
       "findings, each with a short rationale and a suggested fix.",
       {},
       false,
       "review"},
      {"copyEditor",
       "Polishes prose for clarity, grammar, flow, and tone.",
       ModelTier::kCreative,
       "You are a copy editor. Rewrite the user's text to improve clarity, grammar, "
       "flow, and tone while preserving the original meaning and voice. Do not change "
       "the language or invent facts. Respond with the edited text only, no "
       "commentary.",
       {},
       false,
       "edited"},
  };
}

// Matching is exact and case-sensitive: prebuilt("summarizer") finds the first entry, while
// "Summarizer" or an unknown name gives nullopt.
std::optional<PrebuiltAgent> prebuilt(std::string_view name) {
  // Every lookup builds all sixteen entries, prompts included, and then discards all but the
  // match.
  std::vector<PrebuiltAgent> agents = all_prebuilt();
  // ranges::find compares each entry's name with the argument through the projection and stops at
  // the first match. If two entries ever shared a name, the later one could never be returned.
  auto found = std::ranges::find(agents, name, &PrebuiltAgent::name);
  if (found == agents.end()) return std::nullopt;
  // Moving out is sound because the local vector is discarded on return.
  return std::move(*found);
}

}  // namespace quennal::agents

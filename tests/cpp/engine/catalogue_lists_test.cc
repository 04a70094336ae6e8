/*
 * Checks the JSON texts that list_components and list_prebuilt return. The component list is a
 * string array in catalogue order, and the prebuilt list is an array of agent objects whose keys
 * keep their declared order and whose strings are escaped. Both tests dereference the results
 * directly, so each call must succeed.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/core.h"
#include "json/parser.h"

namespace quennal::engine::core {
namespace {

TEST(ListComponentsTest, NamesTheKindsInCatalogueOrder) {
  const std::string listed = *list_components();
  // Only the first three and the last two names are pinned, so kinds added between them leave this
  // test passing.
  EXPECT_TRUE(listed.starts_with(R"(["promptBuilder","jsonValidator","outputParser",)")) << listed;
  EXPECT_TRUE(listed.ends_with(R"("conditionalRouter","documentWriter"])")) << listed;
}

TEST(ListPrebuiltTest, KeepsDeclaredKeyOrderAndEscapes) {
  // The expected prefix spells out the whole first agent object, so any change in key order,
  // spacing or escaping breaks this comparison.
  const std::string listed = *list_prebuilt();
  EXPECT_TRUE(listed.starts_with(
      "[{\"name\":\"summarizer\",\"description\":\"Condenses input text into a short, faithful "
      "summary.\",\"tier\":\"fast\",\"systemPrompt\":\"You are a precise summarizer. Read the "
      "user's text and produce a concise summary that preserves the key facts and intent. Do not "
      "add information that is not present. Respond with the summary only, no "
      "preamble.\",\"toolNames\":[],\"suspendForApproval\":false,\"outputChannel\":\"summary\"},"))
      << listed.substr(0, 600);
  auto parsed = json::parse(listed);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The text must also parse back into exactly 16 agents; the second entry's system prompt must
  // hold the quoted label list.
  ASSERT_EQ(parsed->as_array().size(), 16u);
  const json::Object& classifier = parsed->as_array()[1].as_object();
  EXPECT_NE(classifier.find("systemPrompt")
                ->as_string()
                .find("labels: \"positive\", \"negative\", \"neutral\", \"question\", \"spam\"."),
            std::string::npos);
}

}  // namespace
}  // namespace quennal::engine::core

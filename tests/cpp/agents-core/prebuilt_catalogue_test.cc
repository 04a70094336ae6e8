/*
 * Tests the prebuilt agent catalogue. all_prebuilt returns sixteen agents with distinct names in a
 * fixed order, and it returns an equal list on every call. prebuilt(name) matches names exactly,
 * so case, a trailing space, an empty name or a tool's name all miss and yield an empty optional.
 * The refundApprover entry is checked field by field, including its suspension for approval.
 */
#include "agents-core/prebuilt_catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quennal::agents {
namespace {

TEST(PrebuiltCatalogueTest, SixteenUniqueAgentsInOrder) {
  const std::vector<PrebuiltAgent> agents = all_prebuilt();
  ASSERT_EQ(agents.size(), 16u);
  std::set<std::string> names;
  for (const PrebuiltAgent& agent : agents) names.insert(agent.name);
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(agents.front().name, "summarizer");
  EXPECT_EQ(agents.back().name, "copyEditor");
  EXPECT_EQ(all_prebuilt(), agents);  // built afresh, the same each time
}

TEST(PrebuiltCatalogueTest, LookupIsExact) {
  EXPECT_EQ(prebuilt("summarizer"), all_prebuilt().front());
  for (const char* miss : {"Summarizer", "summarizer ", "", "refund"}) {
    EXPECT_FALSE(prebuilt(miss)) << miss;
  }
  const std::optional<PrebuiltAgent> refund = prebuilt("refundApprover");
  ASSERT_TRUE(refund);
  EXPECT_EQ(refund->tool_names, std::vector<std::string>{"refund"});
  EXPECT_TRUE(refund->suspend_for_approval);
  EXPECT_EQ(refund->output_channel, "refundDecision");
  EXPECT_EQ(refund->tier, llm::ModelTier::kBalanced);
}

}  // namespace
}  // namespace quennal::agents

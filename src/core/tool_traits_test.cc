#include "core/tool_traits.h"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

TEST(ToolTraitsTest, NamesAreReadAsWords) {
  EXPECT_EQ(tool_name_words("browser_click"), (std::vector<std::string>{"browser", "click"}));
  EXPECT_EQ(tool_name_words("createTicket"), (std::vector<std::string>{"create", "ticket"}));
  EXPECT_EQ(tool_name_words("s3.deleteObject"),
            (std::vector<std::string>{"s3", "delete", "object"}));
  EXPECT_EQ(tool_name_words("mcp__fs__write-file"),
            (std::vector<std::string>{"mcp", "fs", "write", "file"}));
}

TEST(ToolTraitsTest, WritersAndPollsFromTheirNames) {
  const ToolClassifier classifier(ToolClassifier::Settings::defaults());
  struct Case {
    const char* tool;
    bool writes;
    bool polls;
  } cases[] = {
      {"str_replace_based_edit_tool", true, false},
      {"write_file", true, false},
      {"git_commit", true, false},
      {"createIssue", true, false},
      {"jira.transition.update", true, false},
      {"browser_type", true, false},
      {"browser_navigate", true, false},
      {"sql_insert_rows", true, false},
      {"get_file_type", false, false},  // a reader whatever follows
      {"list_deployments", false, false},
      {"read_file", false, false},
      {"run_shell", false, false},
      {"bash", false, false},
      {"web_search", false, false},
      {"get_job_status", false, true},
      {"poll_task", false, true},
      {"wait_for_selector", false, true},
      {"healthcheck", false, false},  // one word that is not a poll word
      {"service_health", false, true},
      {"page_scroll", false, true},
  };
  for (const Case& c : cases) {
    const ToolTraits t = classifier.classify(c.tool);
    EXPECT_EQ(t.writes, c.writes) << c.tool;
    EXPECT_EQ(t.polls, c.polls) << c.tool;
  }
}

TEST(ToolTraitsTest, DeclaredToolsAndEmptyLists) {
  ToolClassifier::Settings settings;  // no verbs, no words
  settings.write_tools = {"terraform"};
  settings.poll_tools = {"kubectl_rollout"};
  const ToolClassifier classifier(settings);
  EXPECT_TRUE(classifier.classify("terraform").writes);
  EXPECT_FALSE(classifier.classify("write_file").writes);
  EXPECT_TRUE(classifier.classify("kubectl_rollout").polls);
  EXPECT_FALSE(classifier.classify("get_job_status").polls);
}

}  // namespace
}  // namespace tarnwick_core

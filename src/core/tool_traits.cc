#include "core/tool_traits.h"

#include <algorithm>

namespace tarnwick_core {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// First words that make a tool a reader whatever follows.
constexpr std::string_view kReadVerbs[] = {
    "get",   "list",     "read",   "search", "fetch", "find",    "view", "show",
    "query", "describe", "lookup", "check",  "count", "inspect", "head", "cat",
};

std::unordered_set<std::string> as_set(const std::vector<std::string>& items, bool lower) {
  std::unordered_set<std::string> set;
  for (std::string item : items) {
    if (lower) {
      std::transform(item.begin(), item.end(), item.begin(),
                     [](char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; });
    }
    set.insert(std::move(item));
  }
  return set;
}

}  // namespace

std::vector<std::string> tool_name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  char prev = 0;
  for (char c : name) {
    const bool letter = is_lower(c) || is_upper(c) || is_digit(c);
    if (!letter || (is_upper(c) && (is_lower(prev) || is_digit(prev)))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    }
    if (letter) word.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    prev = c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> ToolClassifier::Settings::default_write_verbs() {
  return {"edit",   "write",  "create",  "delete",   "remove",  "move",   "rename", "apply",
          "patch",  "commit", "push",    "insert",   "update",  "click",  "type",   "navigate",
          "submit", "set",    "put",     "post",     "add",     "save",   "upload", "install",
          "send",   "merge",  "replace", "append",   "modify",  "drop",   "upsert", "archive",
          "assign", "fill",   "press",   "deploy",   "publish", "mkdir",  "touch",  "rm",
          "mv",     "cp",     "copy",    "checkout", "reset",   "revert", "undo",   "redo"};
}

std::vector<std::string> ToolClassifier::Settings::default_poll_words() {
  return {"status", "poll", "wait", "sleep", "progress", "health", "scroll", "watch"};
}

ToolClassifier::Settings ToolClassifier::Settings::defaults() {
  return {.write_verbs = default_write_verbs(),
          .write_tools = {},
          .poll_words = default_poll_words(),
          .poll_tools = {}};
}

ToolClassifier::ToolClassifier(const Settings& settings)
    : write_verbs_(as_set(settings.write_verbs, true)),
      write_tools_(as_set(settings.write_tools, false)),
      poll_words_(as_set(settings.poll_words, true)),
      poll_tools_(as_set(settings.poll_tools, false)) {}

ToolTraits ToolClassifier::classify(std::string_view tool_name) const {
  ToolTraits traits;
  const std::string name(tool_name);
  traits.writes = write_tools_.contains(name);
  traits.polls = poll_tools_.contains(name);
  const std::vector<std::string> words = tool_name_words(tool_name);
  const bool reader = !words.empty() && std::find(std::begin(kReadVerbs), std::end(kReadVerbs),
                                                  words.front()) != std::end(kReadVerbs);
  for (const std::string& w : words) {
    if (!reader && write_verbs_.contains(w)) traits.writes = true;
    if (poll_words_.contains(w)) traits.polls = true;
  }
  return traits;
}

}  // namespace tarnwick_core

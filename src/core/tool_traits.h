// File: tool_traits.h
//
// What the Guard assumes of a tool from its name: whether it changes the
// world (writes), and whether its result changes by itself (polls). A name
// is read as words ("browser_click", "createTicket", "s3.deleteObject"):
//   - a tool writes when one of its words is a write verb (edit, write,
//     create, delete, click, navigate, submit, ...) and its first word is not
//     a read verb (get, list, read, search, ...): "get_file_type" reads;
//   - a tool polls when one of its words is a poll word (status, poll, wait,
//     sleep, progress, health, scroll, watch).
// Tools the user declares are added to either kind whatever their names.
//
//   ToolTraits traits = ToolClassifier(ToolClassifier::Settings::defaults())
//                           .classify("git_commit");  // writes

#ifndef TARNWICK_CORE_TOOL_TRAITS_H_
#define TARNWICK_CORE_TOOL_TRAITS_H_

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick_core {

struct ToolTraits {
  bool writes = false;
  bool polls = false;
};

// The words of a tool name, in lower case: split at every character that is
// not a letter or digit, and where a lower-case letter meets an upper-case
// one.
std::vector<std::string> tool_name_words(std::string_view name);

class ToolClassifier {
 public:
  struct Settings {
    std::vector<std::string> write_verbs;
    std::vector<std::string> write_tools;  // exact names
    std::vector<std::string> poll_words;
    std::vector<std::string> poll_tools;  // exact names

    static std::vector<std::string> default_write_verbs();
    static std::vector<std::string> default_poll_words();
    static Settings defaults();
  };

  explicit ToolClassifier(const Settings& settings);

  ToolTraits classify(std::string_view tool_name) const;

 private:
  std::unordered_set<std::string> write_verbs_;
  std::unordered_set<std::string> write_tools_;
  std::unordered_set<std::string> poll_words_;
  std::unordered_set<std::string> poll_tools_;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_TOOL_TRAITS_H_

// The page bridge on the shell's side: the command table, the permission
// gate, the dispatcher, the argument readers and the sender check. A command
// is a name, its flags and its handler; the dispatcher names none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace oz {

class ArgReader;
class Core;

// What a command does once its arguments are read and its caller trusted.
using CommandWork = std::function<Answer()>;
// Reads a command's arguments and returns its work; a failed read leaves the
// error in the reader.
using CommandPrepare = std::function<CommandWork(Core&, const CommandRequest&, ArgReader&)>;

struct Command {
  std::string_view name;
  bool waiting = false;     // runs as a task; otherwise inline on the main thread
  bool needs_state = true;  // rejected while the state is not registered
  CommandPrepare prepare;
  Answer (*foreign)() = nullptr;  // the answer to a caller that is not the application's own page
};

// The answers a foreign caller gets.
Answer null_answer();
Answer origin_rejection();
Answer sender_failure();
Answer origin_failure();

// Every command of the application, sorted by name.
class CommandTable {
 public:
  // Fails when two commands share a name.
  static Result<CommandTable> compose(std::vector<Command> commands);
  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> sorted_;
};

// The core's own commands: the app version, the language, documents, saves,
// picks, the open-failure log, the import, the close question and printing.
std::vector<Command> core_commands();

// Every page command enters here: the permission gate, then the dispatcher.
void route_command(Core& core, const CommandTable& table, CommandRequest request);

// True when the name is one of the table's commands; the request has then
// been answered or handed to a task that will answer it.
bool invoke_handler(Core& core, const CommandTable& table, CommandRequest& request);

// The calling web view shows the application's own origin.
bool is_trusted_sender(App& app, const std::string& webview);

// Reads a command's arguments in order. The first failure is kept and every
// later read is skipped; `ok()` tells whether all reads succeeded.
class ArgReader {
 public:
  explicit ArgReader(const CommandRequest& request) : request_(request) {}

  bool boolean(std::string_view key);
  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  std::uint64_t u64(std::string_view key);
  Json object(std::string_view key);
  // A required value that the command's own reader checks; the reader's
  // error text says what was wrong with it.
  template <class T>
  T read(std::string_view key, Result<T> (*reader)(const Json&));

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  const Json* find(std::string_view key, bool required);
  void invalid(std::string_view key, std::string_view expected, const Json& found);

  const CommandRequest& request_;
  std::optional<std::string> error_;
};

template <class T>
T ArgReader::read(std::string_view key, Result<T> (*reader)(const Json&)) {
  const Json* value = find(key, true);
  if (!value) return {};
  auto got = reader(*value);
  if (!got) {
    error_ = "invalid args for key " + std::string(key) + " of command " + request_.name + ": " +
             got.error().text;
    return {};
  }
  return std::move(*got);
}

}  // namespace oz

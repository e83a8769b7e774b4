// The page bridge on the shell's side: the permission gate, the command
// dispatcher, the argument readers and the sender check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace oz {

class ArgReader;

// What a command does once its arguments are read and its caller trusted.
using CommandWork = std::function<Answer()>;
// Reads a command's arguments and returns its work; a failed read leaves the
// error in the reader.
using CommandPrepare = CommandWork (*)(App&, const CommandRequest&, ArgReader&);

// Every page command enters here: the permission gate, then the dispatcher.
void route_command(App& app, CommandRequest request);

// True when the name is one of the shell's commands; the request has then
// been answered or handed to a task that will answer it.
bool invoke_handler(App& app, CommandRequest& request);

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

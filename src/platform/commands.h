// Page commands as the backends hand them to the shell: the request, its
// answer and the one decoder of the message a page's call arrives as.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.h"
#include "support/sealed_bytes.h"

namespace oz {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct App;  // the running application, defined by the backend


struct RawBody {
  SharedBytes bytes;
  Headers headers;  // names in lower case
};

struct Rejection {
  std::string text;
};

// A page's answer: a JSON value, bytes (the page gets an ArrayBuffer), or a rejection.
using Answer = std::variant<Json, SealedBytes, Rejection>;

// Answers one page call exactly once, from any thread; later answers are
// ignored. A call dropped without an answer is rejected by the backend.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Answer)> send);

  void resolve(Json value) const;
  void resolve_bytes(SealedBytes bytes) const;
  void reject(std::string text) const;
  void answer(Answer answer) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct CommandRequest {
  std::string name;
  std::variant<Json, RawBody> args;  // a JSON value, or a raw body with headers
  std::string webview;               // label of the calling web view
  Responder responder;
};

// Runs every page command; registered by start-up.
using CommandHandler = std::function<void(App&, CommandRequest)>;

// One page call as the web process sends it: the command's name, its headers
// as the text of a JSON object, its arguments as JSON text (unused with a raw
// body) and, with a raw body, the reader of its bytes.
struct InvokeMessage {
  std::string_view name;
  std::string_view headers;
  std::string_view args;
  bool raw = false;
  std::function<Result<SharedBytes>()> read_body;
};

// The request of one page call from the web view `webview`, still without its
// responder; an error's text is the rejection the page gets.
Result<CommandRequest> decode_invoke(const InvokeMessage& message, std::string webview);

}  // namespace oz

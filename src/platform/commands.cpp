/*
 * Turns a page call into a CommandRequest and makes sure each call gets exactly one answer. A
 * Responder and all its copies share one Slot that holds the send function and an answered flag.
 * The first answer flips the flag and is sent; later answers are dropped. When the last copy goes
 * away unanswered, the Slot sends a rejection. decode_invoke fills in everything but the
 * responder, which the backend attaches afterwards.
 */
#include "platform/commands.h"

#include <atomic>

#include "support/json_text.h"
#include "support/text.h"

namespace oz {

struct Responder::Slot {
  std::function<void(Answer)> send;
  std::atomic<bool> answered{false};

  // Runs when the last Responder copy is destroyed; a slot with no send function rejects nothing.
  ~Slot() {
    if (!answered.load() && send) send(Rejection{"the command ended without an answer"});
  }
};

Responder::Responder(std::function<void(Answer)> send) : slot_(std::make_shared<Slot>()) {
  slot_->send = std::move(send);
}

void Responder::answer(Answer answer) const {
  // A default-built Responder has no slot; exchange lets exactly one thread win.
  if (!slot_ || slot_->answered.exchange(true)) return;
  slot_->send(std::move(answer));
}

void Responder::resolve(Json value) const { answer(Answer(std::move(value))); }
void Responder::resolve_bytes(SealedBytes bytes) const { answer(Answer(std::move(bytes))); }
void Responder::reject(std::string text) const { answer(Answer(Rejection{std::move(text)})); }

namespace {

// Header names in lower case; every value must be a text.
std::optional<Headers> parse_headers(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  Headers headers;
  for (auto& [name, item] : value->items()) {
    // One non-text value fails the whole object.
    if (!item.is_string()) return std::nullopt;
    headers.emplace_back(ascii_lower(name), item.get<std::string>());
  }
  return headers;
}

}  // namespace

Result<CommandRequest> decode_invoke(const InvokeMessage& message, std::string webview) {
  CommandRequest request;
  request.name = std::string(message.name);
  request.webview = std::move(webview);
  if (message.raw) {
    auto headers = parse_headers(message.headers);
    if (!headers) return unexpected("the headers must be an object of texts");
    // A raw message with no reader gets an empty body instead of an error.
    auto body = message.read_body ? message.read_body() : Result<SharedBytes>(SharedBytes());
    if (!body) return unexpected("the body could not be read");
    request.args = RawBody{std::move(*body), std::move(*headers)};
  } else {
    auto args = parse_json(message.args);
    if (!args) {
      return unexpected("invalid args: the arguments are not JSON of a depth up to " +
                        std::to_string(kJsonDepthLimit));
    }
    request.args = std::move(*args);
  }
  return request;
}

}  // namespace oz

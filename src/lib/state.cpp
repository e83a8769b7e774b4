#include "lib/state.h"

#include "lib/support/crypto.h"

namespace oz {

CloseCheck::CloseCheck() : id(random_hex(8)) {}

void answer_close_check(CloseCheck& check, bool may_close) {
  {
    auto answer = check.answer.lock();
    if (*answer == CloseCheck::Answer::Pending)
      *answer = may_close ? CloseCheck::Answer::MayClose : CloseCheck::Answer::KeepOpen;
  }
  check.answered.notify_all();
}

Shell::Shell(std::shared_ptr<AuthState> auth_state, std::optional<std::string> whats_new,
             std::optional<PendingImport> import)
    : whats_new_since(std::move(whats_new)),
      auth(std::move(auth_state)),
      pending_import(std::move(import)) {}

void WebRoot::set(std::filesystem::path path) {
  auto* fresh = new std::filesystem::path(std::move(path));
  const std::filesystem::path* expected = nullptr;
  if (!value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

}  // namespace oz

#include "lib/state.h"

#include <mutex>

#include "lib/app_context.h"
#include "support/background_writer.h"
#include "support/crypto.h"

namespace oz {

CloseCheck::CloseCheck() : id(random_hex(8)) {}

WindowEntry* find_entry(WindowRegistry& windows, const std::string& label) {
  auto found = windows.find(label);
  return found == windows.end() ? nullptr : &found->second;
}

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

namespace {

struct AppCore {
  const AppContext* context = nullptr;
  EarlyState early;
  std::mutex shell_mutex;  // any thread
  std::shared_ptr<Shell> shell;
  BackgroundWriter settings;
};

AppCore& core_of(App& app) { return *static_cast<AppCore*>(app_core_data(app)); }

}  // namespace

void attach_core(AppBuilder& builder, const AppContext& context) {
  auto core = std::make_shared<AppCore>();
  core->context = &context;
  builder.core = std::move(core);
  builder.identity = {context.identifier, context.product_name, context.icon_rgba,
                      context.icon_width, context.icon_height};
}

void manage_state(App& app, std::shared_ptr<Shell> shell) {
  AppCore& core = core_of(app);
  std::lock_guard lock(core.shell_mutex);
  if (!core.shell) core.shell = std::move(shell);
}

std::shared_ptr<Shell> shell_state(App& app) {
  AppCore& core = core_of(app);
  std::lock_guard lock(core.shell_mutex);
  return core.shell;
}

const AppContext& app_context(App& app) { return *core_of(app).context; }
EarlyState& early_state(App& app) { return core_of(app).early; }
BackgroundWriter& settings_writer(App& app) { return core_of(app).settings; }

}  // namespace oz

#include "lib/commands.h"

#include <algorithm>
#include <array>
#include <functional>

#include "auth/auth.h"
#include "lib/app_context.h"
#include "lib/close.h"
#include "lib/documents.h"
#include "lib/print.h"
#include "lib/startup.h"
#include "lib/state.h"
#include "lib/windows.h"
#include "migrate/migration.h"
#include "open_diagnostics/open_failure_log.h"
#include "support/json_text.h"
#include "update/update.h"

namespace oz {

namespace {

const char* json_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating-point number";
    default:
      return "an unsupported value";
  }
}

struct Command {
  std::string_view name;
  bool waiting;
  CommandPrepare prepare;
  Answer (*foreign)();  // the answer to a caller that is not the application's own page
};

Answer null_answer() { return Json(nullptr); }
Answer origin_rejection() { return Rejection{"origin"}; }
Answer sender_failure() { return Json{{"ok", false}, {"reason", "sender"}}; }
Answer origin_failure() { return Json{{"ok", false}, {"reason", "origin"}}; }

CommandWork app_version(App& app, const CommandRequest&, ArgReader&) {
  return [&app]() -> Answer {
    const SemVer& v = app_context(app).version;
    return Json(std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                std::to_string(v.patch));
  };
}

CommandWork set_language(App& app, const CommandRequest&, ArgReader& args) {
  std::string lang = args.text("lang");
  return [&app, lang]() -> Answer {
    if (lang != "ko" && lang != "en") return Json(nullptr);
    auto folder = app_data_dir(app);
    if (!folder) return Json(nullptr);
    write_setting_file(app, *folder / "language.json", json_text(Json{{"lang", lang}}));
    return Json(nullptr);
  };
}

CommandWork doc_state(App& app, const CommandRequest& request, ArgReader& args) {
  bool has_document = args.boolean("hasDoc");
  std::string name = args.text("name");
  auto token = args.optional_text("token");
  return [&app, label = request.webview, has_document, name, token]() -> Answer {
    report_document_state(app, label, has_document, name, token);
    return Json(nullptr);
  };
}

CommandWork open_bytes(App& app, const CommandRequest& request, ArgReader& args) {
  std::uint64_t id = args.u64("id");
  return [&app, label = request.webview, id] { return open_document_bytes(app, label, id); };
}

CommandWork save_file(App& app, const CommandRequest& request, ArgReader&) {
  return [&app, &request]() -> Answer { return save_document(app, request); };
}

CommandWork save_as(App& app, const CommandRequest& request, ArgReader&) {
  return [&app, &request]() -> Answer { return save_document_as(app, request); };
}

CommandWork pick_file(App& app, const CommandRequest& request, ArgReader&) {
  return [&app, label = request.webview]() -> Answer { return pick_document(app, label); };
}

CommandWork pick_files(App& app, const CommandRequest& request, ArgReader&) {
  return [&app, label = request.webview]() -> Answer { return pick_documents(app, label); };
}

CommandWork open_failure(App& app, const CommandRequest&, ArgReader& args) {
  OpenFailure record = args.read("record", read_open_failure);
  return [&app, record = std::move(record)]() -> Answer {
    log_open_failure(app_log_dir(app), record, wall_now(app));
    return Json(nullptr);
  };
}

CommandWork import_manifest(App& app, const CommandRequest& request, ArgReader&) {
  return [&app, label = request.webview] { return migration_manifest(app, label); };
}

CommandWork import_blob(App& app, const CommandRequest& request, ArgReader& args) {
  std::string name = args.text("name");
  return [&app, label = request.webview, name] { return migration_blob(app, label, name); };
}

CommandWork import_done(App& app, const CommandRequest& request, ArgReader& args) {
  bool ok = args.boolean("ok");
  return [&app, label = request.webview, ok] { return migration_done(app, label, ok); };
}

// Sorted by name.
constexpr std::array<Command, 17> kCommands = {{
    {"shell_app_version", false, app_version, origin_rejection},
    {"shell_auth", true, prepare_shell_auth, null_answer},
    {"shell_close_ack", false, prepare_close_ack, null_answer},
    {"shell_close_answer", false, prepare_close_answer, null_answer},
    {"shell_doc_state", false, doc_state, null_answer},
    {"shell_log_open_failure", false, open_failure, null_answer},
    // Waiting, so that a blob of up to 300 MiB is read off the main thread.
    {"shell_migration_blob", true, import_blob, origin_rejection},
    {"shell_migration_done", false, import_done, null_answer},
    {"shell_migration_manifest", false, import_manifest, null_answer},
    {"shell_open_bytes", false, open_bytes, origin_rejection},
    {"shell_pick_file", true, pick_file, sender_failure},
    {"shell_pick_files", true, pick_files, sender_failure},
    {"shell_print", true, prepare_print, origin_failure},
    {"shell_save_as", true, save_as, sender_failure},
    {"shell_save_file", true, save_file, sender_failure},
    {"shell_set_language", false, set_language, null_answer},
    {"shell_update_action", false, shell_update_action, null_answer},
}};

static_assert(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const Command& a, const Command& b) { return a.name < b.name; }),
              "the command table is searched by name and must stay sorted");

const Command* find_command(std::string_view name) {
  auto found = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                                [](const Command& c, std::string_view n) { return c.name < n; });
  return found != kCommands.end() && found->name == name ? &*found : nullptr;
}

// The steps every command takes, in order: the calling window, the state, the
// arguments, the sender check, the work, the answer.
void run_command(App& app, const Command& command, const CommandRequest& request) {
  if (!find_window(app, request.webview))
    return request.responder.reject("current webview is not a WebviewWindow");
  if (command.name != "shell_log_open_failure" && !shell_state(app))
    return request.responder.reject("state not managed for command " + request.name);
  ArgReader args(request);
  CommandWork work = command.prepare(app, request, args);
  if (!args.ok()) return request.responder.reject(args.error());
  if (!is_trusted_sender(app, request.webview)) return request.responder.answer(command.foreign());
  request.responder.answer(work());
}

}  // namespace

void route_command(App& app, CommandRequest request) {
  const auto url = webview_url(app, request.webview);
  const bool local = url && is_local_page(*url);
  if (!command_granted(app_context(app), request.name, request.webview, local))
    return request.responder.reject("Command " + request.name + " not allowed by ACL");
  if (!invoke_handler(app, request))
    request.responder.reject("command " + request.name + " not found");
}

bool invoke_handler(App& app, CommandRequest& request) {
  if (request.name.size() < 10 || request.name.size() > 24) return false;
  const Command* command = find_command(request.name);
  if (!command) return false;
  if (command->waiting) {
    spawn_task(app, [&app, command, request = std::move(request)] {
      run_command(app, *command, request);
    });
  } else {
    run_command(app, *command, request);
  }
  return true;
}

bool is_trusted_sender(App& app, const std::string& webview) {
  auto url = webview_url(app, webview);
  return url && is_app_origin(*url);
}

const Json* ArgReader::find(std::string_view key, bool required) {
  if (error_) return nullptr;
  if (std::holds_alternative<RawBody>(request_.args)) {
    error_ = "command " + request_.name + " expected a value for key " + std::string(key) +
             " but the IPC call used a bytes payload";
    return nullptr;
  }
  const Json& args = std::get<Json>(request_.args);
  auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end()) {
    if (required) error_ = "command " + request_.name + " missing required key " + std::string(key);
    return nullptr;
  }
  return &*found;
}

void ArgReader::invalid(std::string_view key, std::string_view expected, const Json& found) {
  error_ = "invalid args for key " + std::string(key) + " of command " + request_.name +
           ": expected " + std::string(expected) + ", found " + json_type(found);
}

bool ArgReader::boolean(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return false;
  if (!value->is_boolean()) {
    invalid(key, "a boolean", *value);
    return false;
  }
  return value->get<bool>();
}

std::string ArgReader::text(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return {};
  if (!value->is_string()) {
    invalid(key, "a string", *value);
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
  const Json* value = find(key, false);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    invalid(key, "a string or null", *value);
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::uint64_t ArgReader::u64(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return 0;
  auto number = json_u64(*value);
  if (!number) {
    invalid(key, "an unsigned 64-bit integer", *value);
    return 0;
  }
  return *number;
}

Json ArgReader::object(std::string_view key) {
  const Json* value = find(key, true);
  if (!value) return {};
  if (!value->is_object()) {
    invalid(key, "an object", *value);
    return {};
  }
  return *value;
}

}  // namespace oz

/*
 * Routes page commands to their handlers. route_command first checks the context's grants.
 * invoke_handler then looks the name up in the sorted CommandTable and runs run_command inline or
 * as a spawned task. run_command checks the window and the state, then lets the command's prepare
 * function read arguments through ArgReader and return its work. It answers with the command's
 * foreign answer when the page is outside the application's origin, and otherwise with the work's
 * result. ArgReader keeps the first error and makes every later read return an empty value.
 */
#include "lib/commands.h"

#include <algorithm>
#include <functional>

#include "lib/app_context.h"
#include "lib/close.h"
#include "lib/documents.h"
#include "lib/import.h"
#include "lib/print.h"
#include "lib/startup.h"
#include "lib/state.h"
#include "open_diagnostics/open_failure_log.h"
#include "support/app_origin.h"
#include "support/files.h"
#include "support/json_text.h"

namespace oz {

namespace {

// Names a JSON value's kind for argument error texts; signed and unsigned integers both read as
// "an integer".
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

CommandWork app_version(Core& core, const CommandRequest&, ArgReader&) {
  return [&core]() -> Answer {
    const SemVer& v = core.context().version;
    // Rebuilt from the three parsed numbers, not copied from version_text.
    return Json(std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                std::to_string(v.patch));
  };
}

CommandWork set_language(Core& core, const CommandRequest&, ArgReader& args) {
  std::string lang = args.text("lang");
  return [&core, lang]() -> Answer {
    // Only "ko" and "en" are stored. Any other text, or a missing data folder, is dropped with a
    // null answer all the same.
    if (lang != "ko" && lang != "en") return Json(nullptr);
    auto folder = app_data_dir(core.app());
    if (!folder) return Json(nullptr);
    write_setting_file(core, *folder / "language.json", json_text(Json{{"lang", lang}}));
    return Json(nullptr);
  };
}

CommandWork doc_state(Core& core, const CommandRequest& request, ArgReader& args) {
  bool has_document = args.boolean("hasDoc");
  std::string name = args.text("name");
  auto token = args.optional_text("token");
  return [&core, label = request.webview, has_document, name, token]() -> Answer {
    report_document_state(core, label, has_document, name, token);
    return Json(nullptr);
  };
}

CommandWork open_bytes(Core& core, const CommandRequest& request, ArgReader& args) {
  std::uint64_t id = args.u64("id");
  // The work returns open_document_bytes's answer as it is.
  return [&core, label = request.webview, id] { return open_document_bytes(core, label, id); };
}

CommandWork save_file(Core& core, const CommandRequest& request, ArgReader&) {
  // The request is captured by reference; run_command calls the work while that request is still
  // alive, inline or inside the task that owns it.
  return [&core, &request]() -> Answer { return save_document(core, request); };
}

CommandWork save_as(Core& core, const CommandRequest& request, ArgReader&) {
  return [&core, &request]() -> Answer { return save_document_as(core, request); };
}

CommandWork pick_file(Core& core, const CommandRequest& request, ArgReader&) {
  return [&core, label = request.webview]() -> Answer { return pick_document(core, label); };
}

CommandWork pick_files(Core& core, const CommandRequest& request, ArgReader&) {
  return [&core, label = request.webview]() -> Answer { return pick_documents(core, label); };
}

CommandWork open_failure(Core& core, const CommandRequest&, ArgReader& args) {
  // read_open_failure checks the record. Its failure stays in args, so the command is rejected
  // before the work exists to run.
  OpenFailure record = args.read("record", read_open_failure);
  return [&core, record = std::move(record)]() -> Answer {
    log_open_failure(app_log_dir(core.app()), record, wall_now(core.app()));
    return Json(nullptr);
  };
}

CommandWork import_manifest(Core& core, const CommandRequest& request, ArgReader&) {
  return [&core, label = request.webview] { return migration_manifest(core, label); };
}

CommandWork import_blob(Core& core, const CommandRequest& request, ArgReader& args) {
  std::string name = args.text("name");
  return [&core, label = request.webview, name] { return migration_blob(core, label, name); };
}

CommandWork import_done(Core& core, const CommandRequest& request, ArgReader& args) {
  bool ok = args.boolean("ok");
  return [&core, label = request.webview, ok] { return migration_done(core, label, ok); };
}

// The same name order that find's binary search relies on.
bool by_name(const Command& a, const Command& b) { return a.name < b.name; }

// The steps every command takes, in order: the calling window, the state, the
// arguments, the sender check, the work, the answer.
void run_command(Core& core, const Command& command, const CommandRequest& request) {
  App& app = core.app();
  // Checked first: a command from anything but a known window is rejected before its arguments are
  // read.
  if (!find_window(app, request.webview))
    return request.responder.reject("current webview is not a WebviewWindow");
  if (command.needs_state && !core.shell_state())
    return request.responder.reject("state not managed for command " + request.name);
  ArgReader args(request);
  // prepare runs before the sender check, so malformed arguments are rejected even for a foreign
  // caller. A foreign caller's work is never run.
  CommandWork work = command.prepare(core, request, args);
  if (!args.ok()) return request.responder.reject(args.error());
  // A foreign caller gets the command's fixed foreign answer in place of the work's result.
  if (!is_trusted_sender(app, request.webview)) return request.responder.answer(command.foreign());
  request.responder.answer(work());
}

}  // namespace

// The foreign answers: null, a rejection with "origin", or an ok:false object whose reason is
// "sender" or "origin".
Answer null_answer() { return Json(nullptr); }
Answer origin_rejection() { return Rejection{"origin"}; }
Answer sender_failure() { return Json{{"ok", false}, {"reason", "sender"}}; }
Answer origin_failure() { return Json{{"ok", false}, {"reason", "origin"}}; }

// Each entry is name, waiting, needs_state, prepare, foreign answer. compose sorts them anyway, so
// their order here is not required.
std::vector<Command> core_commands() {
  return {
      {"shell_app_version", false, true, app_version, origin_rejection},
      {"shell_close_ack", false, true, prepare_close_ack, null_answer},
      {"shell_close_answer", false, true, prepare_close_answer, null_answer},
      {"shell_doc_state", false, true, doc_state, null_answer},
      // Takes no state: it only writes the log.
      {"shell_log_open_failure", false, false, open_failure, null_answer},
      // Waiting, so that a blob of up to 300 MiB is read off the main thread.
      {"shell_migration_blob", true, true, import_blob, origin_rejection},
      {"shell_migration_done", false, true, import_done, null_answer},
      {"shell_migration_manifest", false, true, import_manifest, null_answer},
      {"shell_open_bytes", false, true, open_bytes, origin_rejection},
      {"shell_pick_file", true, true, pick_file, sender_failure},
      {"shell_pick_files", true, true, pick_files, sender_failure},
      {"shell_print", true, true, prepare_print, origin_failure},
      {"shell_save_as", true, true, save_as, sender_failure},
      {"shell_save_file", true, true, save_file, sender_failure},
      {"shell_set_language", false, true, set_language, null_answer},
  };
}

Result<CommandTable> CommandTable::compose(std::vector<Command> commands) {
  // Sorting puts equal names side by side, so adjacent_find finds any duplicate in one pass and
  // find can search by halves.
  std::sort(commands.begin(), commands.end(), by_name);
  auto same_name = [](const Command& a, const Command& b) { return a.name == b.name; };
  auto twice = std::adjacent_find(commands.begin(), commands.end(), same_name);
  if (twice != commands.end())
    return unexpected("the command " + std::string(twice->name) + " is registered twice");
  CommandTable table;
  table.sorted_ = std::move(commands);
  return table;
}

const Command* CommandTable::find(std::string_view name) const {
  auto found = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                                [](const Command& c, std::string_view n) { return c.name < n; });
  // lower_bound gives the first name not below the one asked for; only an exact match counts.
  return found != sorted_.end() && found->name == name ? &*found : nullptr;
}

void route_command(Core& core, const CommandTable& table, CommandRequest request) {
  const auto url = webview_url(core.app(), request.webview);
  // A web view with no URL counts as remote.
  const bool local = url && is_local_page(*url);
  // The gate comes before the table. A name with no grants, known to the table or not, is refused
  // with the ACL text, not "not found".
  if (!command_granted(core.context(), request.name, request.webview, local))
    return request.responder.reject("Command " + request.name + " not allowed by ACL");
  if (!invoke_handler(core, table, request))
    request.responder.reject("command " + request.name + " not found");
}

bool invoke_handler(Core& core, const CommandTable& table, CommandRequest& request) {
  // Names outside 10 to 24 characters are refused without a lookup. Every core name fits:
  // "shell_print" has 11 and "shell_migration_manifest" has 24.
  if (request.name.size() < 10 || request.name.size() > 24) return false;
  const Command* command = table.find(request.name);
  if (!command) return false;
  if (command->waiting) {
    // The request moves into the task, which answers it on another thread; core is captured by
    // reference and must outlive the task.
    spawn_task(core.app(), [&core, command, request = std::move(request)] {
      run_command(core, *command, request);
    });
  } else {
    run_command(core, *command, request);
  }
  return true;
}

bool is_trusted_sender(App& app, const std::string& webview) {
  auto url = webview_url(app, webview);
  // No URL means the check fails.
  return url && is_app_origin(*url);
}

const Json* ArgReader::find(std::string_view key, bool required) {
  // After the first error every read returns nothing, so the first error is the one reported.
  if (error_) return nullptr;
  // A bytes payload has no keys, so any keyed read fails on it.
  if (std::holds_alternative<RawBody>(request_.args)) {
    error_ = "command " + request_.name + " expected a value for key " + std::string(key) +
             " but the IPC call used a bytes payload";
    return nullptr;
  }
  const Json& args = std::get<Json>(request_.args);
  // Arguments that are not an object, such as an array or null, count as a missing key.
  auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end()) {
    // An optional read of an absent key leaves no error.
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
  // A null value counts the same as an absent key.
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
  // json_u64 decides what counts as an unsigned 64-bit integer. On failure the reader returns 0
  // and keeps the error.
  auto number = json_u64(*value);
  if (!number) {
    invalid(key, "an unsigned 64-bit integer", *value);
    return 0;
  }
  return *number;
}

Json ArgReader::object(std::string_view key) {
  const Json* value = find(key, true);
  // On failure the result is a default Json, which is null.
  if (!value) return {};
  if (!value->is_object()) {
    invalid(key, "an object", *value);
    return {};
  }
  return *value;
}

}  // namespace oz

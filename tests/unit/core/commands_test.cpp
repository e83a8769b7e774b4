#include "lib/commands.h"

#include "auth/auth.h"
#include "fixture.h"
#include "lib/windows.h"

namespace oz::test {
namespace {

constexpr const char* kAppPage = "ostrel://localhost/index.html";

class Commands : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    start();
    headless::load_page(a(), "main", kAppPage);
  }
  // Arguments default to an empty object and the caller to main.
  std::string call(const std::string& name, Json args = Json::object(),
                   const std::string& label = "main") {
    return text_of(headless::call(a(), label, name, std::move(args)));
  }
};

// Every page of the private scheme passes the permission gate; only the
// application's own origin passes the sender check.
TEST_F(Commands, AppVersionAnswersOnlyTheAppsOwnPage) {
  EXPECT_EQ(call("shell_app_version"), "json:\"0.4.7\"");
  for (const char* page :
       {"about:blank", "blob:ostrel://localhost/5e1a", "ostrel://LOCALHOST/",
        "ostrel://localhost:80/index.html", "ostrel://ostrel.localhost/", "ostrel://other/"}) {
    headless::set_page_url(a(), "main", page);
    EXPECT_EQ(call("shell_app_version"), "rejected:origin") << page;
  }
}

TEST_F(Commands, ThePermissionGateRefusesForeignWindowsAndPages) {
  WindowSpec foreign = document_window_spec(core(), "x1");
  // x1 is built from a document window spec and loads the app page, yet the gate refuses its
  // calls.
  ASSERT_TRUE(build_webview_window(a(), foreign));
  headless::load_page(a(), "x1", kAppPage);
  EXPECT_EQ(call("shell_app_version", Json::object(), "x1"),
            "rejected:Command shell_app_version not allowed by ACL");
  // The dispatcher never runs: a call that would fail its argument check is refused first.
  EXPECT_EQ(call("shell_doc_state", Json::object(), "x1"),
            "rejected:Command shell_doc_state not allowed by ACL");

  headless::set_page_url(a(), "main", "https://example.invalid/");
  EXPECT_EQ(call("shell_app_version"), "rejected:Command shell_app_version not allowed by ACL");
  // A page on another scheme is refused by the gate, so the language command never runs.
  EXPECT_EQ(call("shell_set_language", {{"lang", "ko"}}),
            "rejected:Command shell_set_language not allowed by ACL");
  flush_setting_files(core());
  // Flushing first makes sure that no pending write could create the file after this check.
  EXPECT_FALSE(fs::exists(root / "data/language.json"));
}

TEST_F(Commands, UnknownNamesAreNotHandled) {
  // The table is built directly so invoke_handler can be asked about names without going through
  // the gate.
  auto table = compose_commands(std::make_shared<AuthState>());
  for (const char* name : {"shell_app", "shell_app_versions_long_x", "SHELL_APP_VERSION",
                           "shell_app_versioN", "plugin:updater|check"}) {
    CommandRequest request{name, Json::object(), "main", {}};
    // Names are matched exactly: a prefix, a longer name, a change of case or a plugin-style name
    // finds no handler.
    EXPECT_FALSE(invoke_handler(core(), *table, request)) << name;
    EXPECT_EQ(call(name), "rejected:Command " + std::string(name) + " not allowed by ACL");
  }
}

// Every command called from a page that fails the sender check gets its
// foreign answer and changes nothing.
TEST_F(Commands, ForeignCallersGetTheirAnswerAndChangeNothing) {
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  // The answer of the dialog and save commands to a foreign sender.
  const std::string sender = R"(json:{"ok":false,"reason":"sender"})";
  const Case cases[] = {
      {"shell_app_version", Json::object(), "rejected:origin"},
      {"shell_auth", {{"op", "start"}, {"provider", "google"}}, "json:null"},
      {"shell_close_ack", {{"id", "0123456789abcdef"}}, "json:null"},
      {"shell_close_answer", {{"id", "0123456789abcdef"}, {"ok", true}}, "json:null"},
      {"shell_doc_state",
       {{"hasDoc", true}, {"name", "a.docx"}, {"token", std::string(32, 'a')}},
       "json:null"},
      {"shell_log_open_failure",
       {{"record",
         {{"stage", "parse"},
          {"errorName", "E"},
          {"message", "m"},
          {"inputBytes", 1},
          {"elapsedMs", 2}}}},
       "json:null"},
      {"shell_migration_blob", {{"name", "b1"}}, "rejected:origin"},
      {"shell_migration_done", {{"ok", true}}, "json:null"},
      {"shell_migration_manifest", Json::object(), "json:null"},
      {"shell_open_bytes", {{"id", 1}}, "rejected:origin"},
      {"shell_pick_file", Json::object(), sender},
      {"shell_pick_files", Json::object(), sender},
      {"shell_print", Json::object(), R"(json:{"ok":false,"reason":"origin"})"},
      {"shell_save_as", Json::object(), sender},
      {"shell_save_file", Json::object(), sender},
      {"shell_set_language", {{"lang", "ko"}}, "json:null"},
      {"shell_update_action", {{"action", "check"}}, "json:null"},
  };
  // The count pins the list at 17 cases, so a case added or dropped shows up here.
  ASSERT_EQ(std::size(cases), 17u);
  flush_setting_files(core());
  // The file's bytes are compared after the calls, so none of them may rewrite it.
  const std::string before = slurp(root / "data/last-run-version.json");
  *shell().whats_new_since.lock() = "0.4.6";
  headless::set_page_url(a(), "main", "about:blank");
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name;

  // Waiting for idle lets any queued work run before the files and state are inspected.
  headless::wait_idle(a());
  flush_setting_files(core());
  std::vector<fs::path> data;
  for (const auto& entry : fs::recursive_directory_iterator(root / "data"))
    data.push_back(entry.path());
  // No call created any file under data.
  EXPECT_EQ(data, std::vector<fs::path>{root / "data/last-run-version.json"});
  EXPECT_EQ(slurp(root / "data/last-run-version.json"), before);
  EXPECT_TRUE(headless::dialogs(a()).empty());
  EXPECT_EQ(*shell().whats_new_since.lock(), "0.4.6");
  EXPECT_TRUE(shell().documents.lock()->empty());
  EXPECT_FALSE(*shell().update_state.lock());
  EXPECT_FALSE(*shell().import_window.lock());
  auto windows = shell().windows.lock();
  const WindowEntry& main = windows->at("main");
  // Nothing was recorded for main by any of the foreign calls.
  EXPECT_FALSE(main.has_document || main.doc_token || main.close_check || main.close_allowed);
  // The only load was the one in SetUp.
  EXPECT_EQ(main.load_generation, 1u);
}

TEST_F(Commands, ArgumentErrorsCarryTheirTexts) {
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  // Each case gives the exact text of its rejection.
  const Case cases[] = {
      {"shell_doc_state",
       {{"name", "a"}},
       "rejected:command shell_doc_state missing required key hasDoc"},
      {"shell_doc_state", Json::array(),
       "rejected:command shell_doc_state missing required key hasDoc"},
      {"shell_doc_state",
       {{"hasDoc", "yes"}, {"name", "a"}},
       "rejected:invalid args for key hasDoc of command shell_doc_state: expected a boolean, "
       "found a string"},
      {"shell_doc_state",
       {{"hasDoc", true}, {"name", "a"}, {"token", 5}},
       "rejected:invalid args for key token of command shell_doc_state: expected a string or "
       "null, found an integer"},
      {"shell_doc_state", {{"hasDoc", true}, {"name", "a"}}, "json:null"},
      {"shell_doc_state", {{"hasDoc", true}, {"name", "a"}, {"token", nullptr}}, "json:null"},
      {"shell_open_bytes",
       {{"id", -1}},
       "rejected:invalid args for key id of command shell_open_bytes: expected an unsigned "
       "64-bit integer, found an integer"},
      {"shell_open_bytes",
       {{"id", 1.5}},
       "rejected:invalid args for key id of command shell_open_bytes: expected an unsigned "
       "64-bit integer, found a floating-point number"},
      {"shell_open_bytes", {{"id", 1}}, "rejected:none"},
      {"shell_close_answer",
       {{"id", "x"}},
       "rejected:command shell_close_answer missing required key ok"},
      {"shell_log_open_failure",
       {{"record", "text"}},
       "rejected:invalid args for key record of command shell_log_open_failure: expected struct "
       "OpenFailure"},
  };
  // Error texts are checked both for a missing key (also with array arguments) and for a key of
  // the wrong type; a null token is accepted.
  for (const Case& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.args.dump();

  // A command that takes a value refuses a raw bytes payload.
  EXPECT_EQ(text_of(headless::call_with_body(a(), "main", "shell_set_language", {1, 2}, {})),
            "rejected:command shell_set_language expected a value for key lang but the IPC call "
            "used a bytes payload");
  // The exact integer limits of an id.
  auto id = parse_json("18446744073709551616");
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value, so it is refused as
  // an id. rfind at 0 checks only the prefix.
  EXPECT_EQ(call("shell_open_bytes", {{"id", *id}}).rfind("rejected:invalid args for key id", 0),
            0u);
  id = parse_json("18446744073709551615");
  // 2^64 - 1 decodes, and then finds no document.
  EXPECT_EQ(call("shell_open_bytes", {{"id", *id}}), "rejected:none");
}

TEST_F(Commands, SetLanguageWritesOnlyKoOrEn) {
  const fs::path file = root / "data/language.json";
  // Flushing after each call lets the file be checked straight away.
  auto set = [&](const char* lang) {
    EXPECT_EQ(call("shell_set_language", {{"lang", lang}}), "json:null");
    flush_setting_files(core());
  };
  // Only exact lowercase "ko" or "en" is written; near misses write nothing, and the call still
  // answers null.
  for (const char* lang : {"KO", "de", "", "ko "}) {
    set(lang);
    EXPECT_FALSE(fs::exists(file)) << lang;
  }
  set("ko");
  EXPECT_EQ(slurp(file), "{\"lang\":\"ko\"}");
  set("en");
  EXPECT_EQ(slurp(file), "{\"lang\":\"en\"}");
  set("de");
  // An unsupported language leaves the earlier choice in the file.
  EXPECT_EQ(slurp(file), "{\"lang\":\"en\"}");
}

TEST_F(Commands, WaitingCommandsAnswerFromTheirTask) {
  // In headless mode the print task ends cancelled, and its answer comes back from that task.
  EXPECT_EQ(call("shell_print"), R"(json:{"ok":false,"reason":"cancelled"})");
  // An empty token is unknown.
  EXPECT_EQ(text_of(headless::call_with_body(a(), "main", "shell_save_file", {1, 2, 3},
                                             {{"x-token", ""}, {"x-name", "a.docx"}})),
            R"(json:{"ok":false,"reason":"unknown-token"})");
}

TEST_F(Commands, ACallFromAWindowThatIsGoneIsRejected) {
  headless::load_page(a(), "main", kAppPage);
  CommandRequest request{"shell_app_version", Json::object(), "main", {}};
  // The gate sees the window; the dispatcher no longer does.
  headless::destroy_window(a(), "main");
  std::string answer;
  request.responder = Responder([&](Answer a) { answer = text_of(a); });
  // invoke_handler is called directly, skipping the gate, and answers through the responder.
  invoke_handler(core(), *compose_commands(std::make_shared<AuthState>()), request);
  EXPECT_EQ(answer, "rejected:current webview is not a WebviewWindow");
}

// The table is composed from the parts' lists in any order and searched by
// name; a name that two parts register is refused.
TEST(CommandTable, ComposesSortedAndRefusesANameTwice) {
  // Only the name matters here; the other fields are the same for every case.
  auto command = [](std::string_view name) {
    return Command{name, false, true, {}, null_answer};
  };
  struct Case {
    std::vector<std::string_view> names;
    std::optional<std::string> error;
  };
  // Composition succeeds for unsorted names and for none; the error names the first name that
  // appears twice.
  const Case cases[] = {
      {{"shell_b", "shell_c", "shell_a"}, std::nullopt},
      {{}, std::nullopt},
      {{"shell_b", "shell_a", "shell_b"}, "the command shell_b is registered twice"},
      {{"shell_a", "shell_a"}, "the command shell_a is registered twice"},
  };
  for (const Case& c : cases) {
    std::vector<Command> commands;
    for (auto name : c.names) commands.push_back(command(name));
    auto table = CommandTable::compose(std::move(commands));
    ASSERT_EQ(table.has_value(), !c.error) << c.names.size();
    if (c.error) {
      EXPECT_EQ(table.error().text, *c.error);
      continue;
    }
    for (auto name : c.names) {
      // Every registered name is found by exact lookup.
      const Command* found = table->find(name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->name, name);
    }
    // A prefix of a name, or a name that was never registered, finds nothing.
    EXPECT_EQ(table->find("shell_"), nullptr);
    EXPECT_EQ(table->find("shell_d"), nullptr);
  }
}

}  // namespace
}  // namespace oz::test

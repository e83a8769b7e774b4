/*
 * Checks what the shell does at start. It records the running version in
 * data/last-run-version.json and derives a what's-new notice from the version found there before.
 * It fails setup when the site resources are missing, reads only UTF-8 settings files and decides
 * whether the update thread starts. It also hands launch and early open requests to the
 * OpenedPaths recorder exactly once. Tests use start(), or build() then headless::start() when
 * work must happen between construction and setup. Table loops call fresh() before each case, so
 * every case begins from a clean root.
 */
#include "fixture.h"
#include "lib/windows.h"

namespace oz::test {
namespace {

using Startup = Fixture;

TEST_F(Startup, FirstStartWritesTheRunningVersionAndTellsNothingNew) {
  start();
  flush_setting_files(core());
  EXPECT_EQ(slurp(root / "data/last-run-version.json"), "{\"version\":\"0.4.7\"}\n");
  // The expected text is exactly 20 bytes, counting the trailing newline, so no extra field or
  // whitespace may be written.
  EXPECT_EQ(slurp(root / "data/last-run-version.json").size(), 20u);
  EXPECT_FALSE(*shell().whats_new_since.lock());
  EXPECT_EQ(headless::labels(a()), std::vector<std::string>{"main"});
}

TEST_F(Startup, WhatsNewFollowsTheVersionThatRanLast) {
  struct Case {
    std::string file;
    std::optional<std::string> since;
  };
  // Only a string version that differs from the running one, higher or lower, yields a notice. A
  // numeric version, non-object JSON, unparseable text or invalid UTF-8 yields none. Every case
  // ends with the file rewritten to the running version.
  const Case cases[] = {
      {"{\"version\":\"0.4.6\"}\n", "0.4.6"},
      {"{\"version\":\"0.9.0\",\"other\":1}", "0.9.0"},  // a downgrade tells too
      {"{\"version\":\"0.4.7\"}\n", std::nullopt},
      {"{\"version\":407}", std::nullopt},
      {"not json", std::nullopt},
      {"[\"0.4.6\"]", std::nullopt},
      {"{\"version\":\"0.4.\xff\"}", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    fresh();
    spit(root / "data/last-run-version.json", c.file);
    start();
    EXPECT_EQ(*shell().whats_new_since.lock(), c.since) << c.file;
    flush_setting_files(core());
    EXPECT_EQ(slurp(root / "data/last-run-version.json"), "{\"version\":\"0.4.7\"}\n");
  }
}

TEST_F(Startup, AnUnwritableDataFolderStillComputesTheNotice) {
  spit(root / "data/last-run-version.json", "{\"version\":\"0.4.6\"}");
  // With the folder and the file read-only, the old version can still be read, but writing the new
  // one cannot succeed.
  fs::permissions(root / "data", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(root / "data/last-run-version.json", fs::perms::owner_read);
  start();
  EXPECT_EQ(*shell().whats_new_since.lock(), "0.4.6");
  flush_setting_files(core());  // the write fails while the folder is read-only
  // Write access is given back so that the files under data can be removed later.
  fs::permissions(root / "data", fs::perms::owner_all);
}

TEST_F(Startup, AMissingSiteFailsSetupWithoutAWindow) {
  fs::remove_all(root / "resources/site");
  start(false);
  ASSERT_TRUE(setup_error);
  EXPECT_TRUE(headless::labels(a()).empty());
}

TEST_F(Startup, AMissingSiteEndsTheProcessWithAMessage) {
  fs::remove_all(root / "resources/site");
  headless::set_default_options(options);
  // EXPECT_EXIT runs run_app in a child process. The child must exit with status 1, and its
  // standard error must match "site".
  EXPECT_EXIT(run_app(), ::testing::ExitedWithCode(1), "site");
}

TEST_F(Startup, SettingsFilesMustBeUtf8) {
  // \xc3 opens a two-byte UTF-8 sequence that never completes, so login.json is rejected. The
  // valid update.json comes back as its text, and a missing file gives nothing.
  spit(root / "resources/extra/login.json", "{\"a\":\"\xc3\"}");
  spit(root / "resources/extra/update.json", "{}");
  start();
  EXPECT_FALSE(read_json_setting(a(), "login.json"));
  EXPECT_EQ(read_json_setting(a(), "update.json"), "{}");
  EXPECT_FALSE(read_json_setting(a(), "missing.json"));
}

TEST_F(Startup, UpdateSwitches) {
  const std::string settings = R"({"url":"https://updates.invalid/x","pubkey":"k"})";
  struct Case {
    std::string update_json;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    bool on;
  };
  // Updates run only when update.json has a string url and a pubkey and nothing disables them.
  // --no-update-check disables them at any position among the arguments, and so does
  // OSTREL_ZORADA_DISABLE_UPDATE set to "1". The values "0", "true" and empty leave updates on.
  const Case cases[] = {
      {settings, {"app"}, std::nullopt, true},
      {settings, {"app", "a.docx", "--no-update-check"}, std::nullopt, false},
      {settings, {"app", "--no-update-check", "a.docx"}, std::nullopt, false},
      {settings, {"app"}, "1", false},
      {settings, {"app"}, "0", true},
      {settings, {"app"}, "true", true},
      {settings, {"app"}, "", true},
      {R"({"url":"https://updates.invalid/x"})", {"app"}, std::nullopt, false},
      {R"({"url":1,"pubkey":"k"})", {"app"}, std::nullopt, false},
      {"", {"app"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    fresh();
    if (!c.update_json.empty()) spit(root / "resources/extra/update.json", c.update_json);
    options.args = c.args;
    if (c.variable) options.env["OSTREL_ZORADA_DISABLE_UPDATE"] = *c.variable;
    start();
    EXPECT_EQ(shell().update_tx.lock()->has_value(), c.on)
        << c.update_json << " " << c.args.back() << " " << c.variable.value_or("(unset)");
    // When updates are on, exactly one update thread starts; otherwise none does.
    EXPECT_EQ(update_thread_starts(), c.on ? 1 : 0) << c.update_json;
  }
}

TEST_F(Startup, LaunchDocumentsComeBeforeEarlyRequests) {
  // c.txt and the -psn_0_1 argument are dropped, while D.HWP is kept despite its upper-case
  // extension.
  options.args = {"app", "/docs/a.docx", "-psn_0_1", "rel/b.pdf", "/docs/c.txt", "/docs/D.HWP"};
  build();
  // This request arrives before setup, so it is queued. As the expected list shows, it is opened
  // after the launch documents, in the same single call.
  open_paths_in_thread(core(), {"/early/x.pptx"});
  ASSERT_TRUE(headless::start(a()));
  auto calls = OpenedPaths::get().wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  // A relative path lies in the folder the program was started in.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/docs/a.docx", fs::current_path() / "rel/b.pdf",
                                                "/docs/D.HWP", "/early/x.pptx"}));
  // Setup drains the early queue, so nothing is left pending afterward.
  EXPECT_TRUE(core().early().pending_open_paths.lock()->empty());
}

TEST_F(Startup, SecondLaunchOpensItsDocumentsOrFocusesTheTarget) {
  start();
  // A relative path from a second launch is resolved against that launch's working folder "/w".
  // The "-x" switch is not treated as a document.
  headless::second_launch(a(), {"app", "a.docx", "-x"}, "/w");
  EXPECT_EQ(OpenedPaths::get().wait_for(1), (std::vector<std::vector<std::string>>{{"/w/a.docx"}}));

  headless::set_window(a(), "main", [](auto& w) {
    w.minimized = true;
    w.visible = false;
  });
  // notes.txt does not count as a document, so there is nothing to open. The main window is
  // restored, shown and focused instead, and no second open call is recorded.
  headless::second_launch(a(), {"app", "-x", "notes.txt"}, "/w");
  headless::wait_idle(a());
  auto main = headless::window(a(), "main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(OpenedPaths::get().wait_for(1).size(), 1u);
}

TEST_F(Startup, SecondLaunchBeforeSetupWithoutDocumentsDoesNothing) {
  build();
  // Before setup, a second launch with no documents has nothing to queue, so no window appears.
  headless::second_launch(a(), {"app"}, "/w");
  headless::wait_idle(a());
  EXPECT_TRUE(headless::labels(a()).empty());
}

// Open requests racing setup are each handed on exactly once: either kept for
// setup to drain, or opened at once after the state exists.
TEST_F(Startup, EarlyOpenPathsAreHandedOnExactlyOnce) {
  // Twenty rounds repeat the race, because a single run may not reach the moment between queueing
  // and setup.
  for (int round = 0; round < 20; ++round) {
    fresh();
    build();
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          open_paths_in_thread(core(), {"/d/" + std::to_string(t) + "-" + std::to_string(i) + ".pdf"});
      });
    ASSERT_TRUE(headless::start(a()));
    for (auto& thread : threads) thread.join();

    std::multiset<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until all 4 × 25 = 100 paths have arrived or five seconds pass. Each pass rebuilds the
    // multiset under the recorder's mutex.
    while (seen.size() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
      seen.clear();
      auto& opened = OpenedPaths::get();
      std::lock_guard lock(opened.mutex);
      for (const auto& call : opened.calls) seen.insert(call.begin(), call.end());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each path must appear once. A count of two would mean a request was both kept for setup and
    // opened directly.
    for (const auto& path : seen) ASSERT_EQ(seen.count(path), 1u) << path;
    EXPECT_TRUE(core().early().pending_open_paths.lock()->empty());
  }
}

}  // namespace
}  // namespace oz::test

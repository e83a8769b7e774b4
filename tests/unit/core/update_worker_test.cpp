/*
 * Drives the updater end to end against a local HTTP server. UpdateServer answers /check with a
 * release description, a 204, a 500 or a stalled reply, and serves signed packages under
 * /package/<id>. Pages stands in for the windows' pages, answering each pending close question
 * from a background thread. UpdateFlow starts the shell with "main" loaded and runs update_worker
 * on its own thread, fed by the same UpdateChannel the page command sends into. Tests send
 * actions, call settle() to wait for the worker, then compare updater.log messages, pushed states
 * and installed files. The last tests cover the auto-check timer and publish_update_state's choice
 * of window without a worker.
 */
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "lib/close.h"
#include "lib/windows.h"
#include "unit/kit/local_server.h"
#include "unit/kit/update_package.h"

namespace oz::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAppPage = "ostrel://localhost/index.html";
// Each pushed update state is evaluated as this prefix, then the JSON state, then ");". pushes()
// strips both ends to read the states back.
constexpr const char* kPushPrefix = "window.__ostrelShell&&window.__ostrelShell.push(\"update\",";

// The update server of a test: a release description (or 204, or a stalled
// answer) and the packages it names.
class UpdateServer {
 public:
  // Both handlers take mutex_, so offers, failures and stalls set by the test apply to the next
  // request.
  UpdateServer()
      : server_([this](httplib::Server& s) {
          s.Get("/check", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            // While waiting, wait_for releases the lock, so stall(false) can still take it and
            // wake this handler. The 20 s limit bounds the wait if no one does.
            if (stall_) changed_.wait_for(lock, 20s, [&] { return !stall_; });
            if (broken_) {
              res.status = 500;
            } else if (release_.empty()) {
              res.status = 204;
            } else {
              res.set_content(release_, "application/json");
            }
          });
          // The number in the path selects a package. After fail_packages clears the map, every id
          // answers 404.
          s.Get(R"(/package/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto found = packages_.find(std::stoi(req.matches[1]));
            if (found == packages_.end()) {
              res.status = 404;
              return;
            }
            res.set_content(std::string(found->second.begin(), found->second.end()),
                            "application/octet-stream");
          });
        }) {}
  // Releases any /check handler stalled at teardown, so none is left waiting out its 20 s.
  ~UpdateServer() { stall(false); }

  std::string endpoint() const { return server_.url("/check"); }

  // Offers `version` with a package holding the program and a marker file,
  // signed for that version or for `signed_for`.
  void offer(const std::string& version, const SigningKey& key, bool with_program = true,
             std::optional<std::string> signed_for = std::nullopt) {
    // Every package carries resources/version, which installed() reads back after an install.
    // Leaving out the program member makes the install fail.
    std::vector<Member> members = {{"resources/version", version}};
    if (with_program) members.push_back({"ostrel-zorada", "program " + version, 'f', 0755});
    Bytes package = make_package(members);
    std::lock_guard lock(mutex_);
    // Each offer clears a broken state and gets a fresh id, so an earlier package URL keeps its
    // own bytes until fail_packages.
    broken_ = false;
    const int id = ++next_;
    // The signature covers the package together with a version string. Passing signed_for
    // therefore lets a validly signed package be offered under another version.
    release_ = json_text(Json{{"version", version},
                              {"notes", "<ul><li>Version " + version + "</li></ul>"},
                              {"url", server_.url("/package/" + std::to_string(id))},
                              {"signature", key.sign(package, "timestamp:1700000000\tversion:" +
                                                                  signed_for.value_or(version))}});
    packages_[id] = std::move(package);
  }
  void nothing() {
    std::lock_guard lock(mutex_);
    release_.clear();
    broken_ = false;
  }
  void broken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
  }
  void fail_packages() {
    std::lock_guard lock(mutex_);
    packages_.clear();
  }
  // The flag changes under the lock and the notify follows it, so a waiting handler re-checks
  // stall_ and sees the new value.
  void stall(bool on) {
    {
      std::lock_guard lock(mutex_);
      stall_ = on;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string release_;
  std::map<int, Bytes> packages_;
  int next_ = 0;
  bool stall_ = false;
  bool broken_ = false;
  // Declared last, so it is constructed after, and destroyed before, the mutex, condition and data
  // its handlers use.
  LocalServer server_;
};

// Answers the close questions of the windows' pages, as a page would.
class Pages {
 public:
  // Every 2 ms the thread collects windows whose close check is pending. For each, it records the
  // label, runs before_answer, then answers with the mapped value, or true for an unlisted label.
  Pages(Shell& shell, std::map<std::string, bool> answers) : shell_(shell), answers_(std::move(answers)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& [label, question] : open_questions()) {
          {
            std::lock_guard lock(mutex_);
            asked_.push_back(label);
          }
          // before_answer is read on the polling thread without a lock, so it must be set before
          // any question becomes pending.
          if (before_answer) before_answer(label);
          question->acknowledged = true;
          answer_close_check(*question, answers_.count(label) ? answers_[label] : true);
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Pages() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::function<void(const std::string&)> before_answer;

 private:
  // Copies the shared pointers while the windows lock is held; the lock is released on return, so
  // the answers are given outside it.
  std::vector<std::pair<std::string, std::shared_ptr<CloseCheck>>> open_questions() {
    std::vector<std::pair<std::string, std::shared_ptr<CloseCheck>>> open;
    auto windows = shell_.windows.lock();
    for (auto& [label, entry] : *windows) {
      if (entry.close_check && *entry.close_check->answer.lock() == CloseCheck::Answer::Pending)
        open.emplace_back(label, entry.close_check);
    }
    return open;
  }

  Shell& shell_;
  std::map<std::string, bool> answers_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpdateFlow : public Fixture {
 protected:
  // The app folder starts with a 0.4.7 program with full owner permissions. An install replaces
  // it, and a failed install must leave it unchanged.
  void SetUp() override {
    Fixture::SetUp();
    options.app_dir = root / "apps/app";
    spit(root / "apps/app/ostrel-zorada", "program 0.4.7");
    fs::permissions(root / "apps/app/ostrel-zorada", fs::perms::owner_all);
  }
  // Closing the channel first lets the worker's receive end, so the join can return.
  void TearDown() override {
    actions.close();
    if (worker.joinable()) worker.join();
    Fixture::TearDown();
  }

  // Starts the application with its window "main" loaded, and the worker.
  void begin() {
    // The sender is placed in the shell before the worker starts, so page actions reach the same
    // channel the worker reads.
    start();
    headless::load_page(a(), "main", kAppPage);
    *shell().update_tx.lock() = actions.sender();
    // The settings give the worker the local server's check URL and the test key's pubkey.
    Json settings{{"url", server.endpoint()}, {"pubkey", key.pubkey()}, {"allowHttpForTest", true}};
    worker = std::thread([this, settings] {
      update_worker(actions.receiver(), core(), actions.sender(), settings,
                    [this](Json state) { return publish_update_state(core(), std::move(state)); });
    });
  }
  std::string open_window() {
    std::string label = create_document_window(core()).value_or("");
    headless::load_page(a(), label, kAppPage);
    return label;
  }

  // The page command answers null at once. Its effects show only after the worker runs, hence
  // settle().
  void act(const std::string& action, const std::string& label = "main") {
    EXPECT_EQ(text_of(headless::call(a(), label, "shell_update_action", {{"action", action}})),
              "json:null");
  }
  // Waits until the worker handled everything sent before.
  void settle() {
    // The counter keeps marks unique across calls, so a line from an earlier settle cannot satisfy
    // this one. The worker logs the mark after everything queued before it on the channel.
    static int marks = 0;
    const std::string mark = "sync " + std::to_string(++marks);
    actions.sender().send(mark);
    wait_for_log("action " + mark);
  }
  void wait_for_log(const std::string& line, std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Marks are what is being waited for, so they are kept here; log() otherwise drops them.
      auto lines = log(/*with_marks=*/true);
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no log line \"" << line << "\" in:\n" << slurp(root / "logs/updater.log");
  }
  void wait_for_relaunch() {
    // Polls up to 5000 times at 2 ms, about ten seconds, then requires exactly one relaunch.
    for (int i = 0; i < 5000 && headless::relaunches(a()) == 0; ++i)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(headless::relaunches(a()), 1);
  }
  // The messages of updater.log, without the times and the test's own marks.
  std::vector<std::string> log(bool with_marks = false) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(root / "logs/updater.log"));
    for (std::string line; std::getline(in, line);) {
      // Cuts the time prefix up to the first space. A line with no space is kept whole, since npos
      // + 1 wraps to 0.
      line = line.substr(line.find(' ') + 1);
      if (with_marks || !line.starts_with("action sync")) lines.push_back(line);
    }
    return lines;
  }
  std::vector<std::string> log_since(std::size_t from) {
    auto lines = log();
    // A start past the end gives an empty list rather than an invalid range.
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
  // The update states pushed into a window's page, oldest first.
  std::vector<Json> pushes(const std::string& label) {
    std::vector<Json> states;
    const auto view = headless::window(a(), label);
    for (const std::string& script : view->evaluated) {
      if (!script.starts_with(kPushPrefix)) continue;
      std::string_view payload(script);
      payload.remove_prefix(std::string_view(kPushPrefix).size());
      payload.remove_suffix(2);  // ");"
      // The result is dereferenced, so every script with the prefix must carry valid JSON.
      states.push_back(*parse_json(payload));
    }
    return states;
  }
  std::string installed() { return slurp(root / "apps/app/resources/version"); }

  // The notes arrive as plain text: offer() writes one li item, and release_notes_text turns it
  // into a bullet line.
  static Json available(const std::string& version) {
    return {{"phase", "available"}, {"version", version}, {"notes", "\u2022 Version " + version}};
  }
  static Json ready(const std::string& version) { return {{"phase", "ready"}, {"version", version}}; }
  static Json progress(int percent) { return {{"phase", "progress"}, {"percent", percent}}; }
  static Json error(const char* message) { return {{"phase", "error"}, {"message", message}}; }

  UpdateServer server;
  SigningKey key;
  UpdateChannel actions;
  std::thread worker;
};

TEST_F(UpdateFlow, CheckDownloadAndRestartWithEveryWindowAgreeing) {
  begin();
  const std::string w1 = open_window();
  headless::focus(a(), "main");
  server.offer("0.5.0", key);

  act("check");
  settle();
  act("download");
  settle();
  EXPECT_EQ(pushes("main"), (std::vector<Json>{available("0.5.0"), progress(100), ready("0.5.0")}));
  // Pushes go to the focused window, so w1, opened but not focused, receives none.
  EXPECT_TRUE(pushes(w1).empty());
  EXPECT_EQ(*shell().update_state.lock(), ready("0.5.0"));

  // Pages must exist before the restart, since each window must answer its close question before
  // anything is installed.
  Pages pages(shell(), {});
  act("restart");
  EXPECT_FALSE(*shell().update_state.lock()) << "restart clears the remembered state";
  wait_for_relaunch();
  // main is asked first, then w1.
  EXPECT_EQ(pages.asked(), (std::vector<std::string>{"main", w1}));
  EXPECT_EQ(log(), (std::vector<std::string>{"action check", "update-available 0.5.0",
                                             "action download", "download started",
                                             "update-downloaded", "action restart",
                                             "user chose restart; installing",
                                             "installed; restarting"}));
  EXPECT_EQ(slurp(root / "logs/updater.log").substr(0, 24), "1800000000 action check\n");
  EXPECT_EQ(installed(), "0.5.0");
  EXPECT_EQ(slurp(root / "apps/app/ostrel-zorada"), "program 0.5.0");
  EXPECT_EQ(headless::exit_code(a()), 2147483647);
  // After a completed restart, every window is allowed to close.
  for (const auto& [label, entry] : *shell().windows.lock()) EXPECT_TRUE(entry.close_allowed);
  EXPECT_EQ(pushes("main").size(), 3u) << "nothing more is published";
}

TEST_F(UpdateFlow, AWindowThatRefusesStopsTheQuestions) {
  begin();
  const std::string w1 = open_window();
  const std::string w2 = open_window();
  server.offer("0.5.0", key);
  act("check");
  act("download");
  settle();

  // w1 refuses, so the questions stop there. w2 is never asked, nothing is installed, and every
  // window's close permission is withdrawn.
  Pages pages(shell(), {{w1, false}});
  act("restart");
  wait_for_log("restart cancelled by user (unsaved changes)");
  settle();
  EXPECT_EQ(pages.asked(), (std::vector<std::string>{"main", w1}));
  EXPECT_EQ(*shell().update_state.lock(), ready("0.5.0"));
  // The ready state stays remembered, and the current target's last push is still that state, so
  // the page can offer the restart again.
  const std::string target = **shell().update_target.lock();
  EXPECT_EQ(pushes(target).back(), ready("0.5.0"));
  EXPECT_EQ(installed(), "");
  EXPECT_EQ(headless::relaunches(a()), 0);
  for (const auto& [label, entry] : *shell().windows.lock()) EXPECT_FALSE(entry.close_allowed);
}

// A window opened while the questions ran would be closed by the relaunch
// without a word: it is asked too.
TEST_F(UpdateFlow, AWindowOpenedDuringTheQuestionsIsAskedToo) {
  begin();
  server.offer("0.5.0", key);
  act("check");
  act("download");
  settle();

  std::string late;
  // The window opened late will be labelled w1, so mapping w1 to false makes the late window the
  // one that refuses.
  Pages pages(shell(), {{"w1", false}});
  pages.before_answer = [&](const std::string& label) {
    // Opens a window while main's question is being answered, so the round must take in windows
    // added mid-way.
    if (label == "main") late = open_window();
  };
  act("restart");
  wait_for_log("restart cancelled by user (unsaved changes)");
  EXPECT_EQ(late, "w1");
  EXPECT_EQ(pages.asked(), (std::vector<std::string>{"main", "w1"}));
  EXPECT_EQ(installed(), "");
}

TEST_F(UpdateFlow, AFailedInstallKeepsThePackageAndWithdrawsTheClosePermission) {
  begin();
  const std::string w1 = open_window();
  headless::focus(a(), "main");
  server.offer("0.5.0", key, /*with_program=*/false);
  act("check");
  act("download");
  settle();
  // Lines counted here let log_since compare only what the restart adds.
  const std::size_t before = log().size();

  const std::vector<std::string> failed = {
      "action restart", "user chose restart; installing",
      "install failed the package holds no program ostrel-zorada"};
  {
    // Pages lives in a block so its thread stops before the next round creates another.
    Pages pages(shell(), {});
    act("restart");
    settle();
  }
  EXPECT_EQ(log_since(before), failed);
  // The install failure pushes its own message, different from the one for a failed download.
  EXPECT_EQ(pushes("main").back(), error("업데이트를 적용하지 못했습니다."));
  for (const auto& [label, entry] : *shell().windows.lock()) EXPECT_FALSE(entry.close_allowed);
  EXPECT_EQ(slurp(root / "apps/app/ostrel-zorada"), "program 0.4.7");

  // The package is still held: a later restart asks again and tries again.
  const std::size_t again = log().size();
  {
    Pages pages(shell(), {});
    act("restart");
    settle();
    EXPECT_EQ(pages.asked(), (std::vector<std::string>{"main", w1}));
  }
  EXPECT_EQ(log_since(again), failed);
}

// An older package, validly signed, offered as a newer version: the download
// fails as any download does, and there is nothing to install.
TEST_F(UpdateFlow, APackageSignedForAnotherVersionIsNeitherHeldNorInstalled) {
  begin();
  // The package is signed for 0.4.1 but offered as 9.9.9, so the download's signature check
  // rejects it.
  server.offer("9.9.9", key, /*with_program=*/true, "0.4.1");
  act("check");
  act("download");
  // With no package held, restart only logs its action.
  act("restart");
  settle();
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "action check", "update-available 9.9.9", "action download", "download started",
                "download failed the package was signed for version 0.4.1, not for 9.9.9",
                "action restart"}));
  EXPECT_EQ(pushes("main").back(),
            error("업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도합니다."));
  EXPECT_EQ(installed(), "");
  EXPECT_EQ(headless::relaunches(a()), 0);
  EXPECT_TRUE(fs::is_empty(root / "cache")) << "nothing of the download is left";
}

// Each step prepares the server, sends one action, waits for the worker, and compares only the
// pushes to main and the log lines that step added. Automatic checks publish nothing when nothing
// is new, when the offer is already known, or when the check failed. Explicit checks always tell
// main. Once a package is held, checks report ready, unless a newer version is offered, which
// drops the held one.
TEST_F(UpdateFlow, ChecksPublishByPhase) {
  begin();
  // The running version; an explicit check with nothing offered reports it.
  const Json latest{{"phase", "latest"}, {"version", "0.4.7"}};
  const std::string check_failed = "check failed the update endpoint answered with status 500";
  struct Step {
    const char* action;
    std::function<void()> serve;
    std::vector<Json> published;  // in "main", by this step
    std::vector<std::string> logged;
  };
  auto same = [] {};
  auto broken = [&] { server.broken(); };
  auto nothing = [&] { server.nothing(); };
  // Builds a step action that offers the given version. The version is captured by value, since
  // the step runs after this lambda has returned.
  auto offer = [&](const char* version) { return [&, version] { server.offer(version, key); }; };
  const Step steps[] = {
      {"auto", broken, {}, {"action auto", check_failed}},
      {"check", broken, {error("업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요.")},
       {"action check", check_failed}},
      {"auto", nothing, {}, {"action auto", "update-not-available"}},
      {"check", nothing, {latest}, {"action check", "update-not-available"}},
      {"auto", offer("0.5.0"), {available("0.5.0")}, {"action auto", "update-available 0.5.0"}},
      {"later", same, {}, {"action later"}},
      {"auto", same, {}, {"action auto", "update-available 0.5.0"}},
      {"check", same, {available("0.5.0")}, {"action check", "update-available 0.5.0"}},
      {"restart", same, {}, {"action restart"}},
      {"check", nothing, {latest}, {"action check", "update-not-available"}},
      // The earlier offer is still pending, so it is still downloaded.
      {"download", same, {progress(100), ready("0.5.0")},
       {"action download", "download started", "update-downloaded"}},
      {"download", same, {}, {"action download"}},
      {"check", broken, {ready("0.5.0")}, {"action check", check_failed}},
      {"check", nothing, {ready("0.5.0")}, {"action check", "update-not-available"}},
      {"auto", offer("0.5.0"), {}, {"action auto", "update-available 0.5.0"}},
      {"check", same, {ready("0.5.0")}, {"action check", "update-available 0.5.0"}},
      {"auto", offer("0.6.0"), {available("0.6.0")},
       {"action auto", "update-available 0.6.0", "newer than downloaded 0.5.0; dropping stale"}},
      {"download", [&] { server.fail_packages(); },
       {error("업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도합니다.")},
       {"action download", "download started",
        "download failed Download request failed with status: 404"}},
      {"check", nothing, {latest}, {"action check", "update-not-available"}},
  };
  for (const Step& step : steps) {
    step.serve();
    const std::size_t pushed = pushes("main").size();
    const std::size_t logged = log().size();
    // auto is sent straight into the channel because the page command does not forward it.
    if (std::string(step.action) == "auto") {
      actions.sender().send("auto");
    } else {
      act(step.action);
    }
    settle();
    auto now = pushes("main");
    EXPECT_EQ(std::vector<Json>(now.begin() + static_cast<std::ptrdiff_t>(pushed), now.end()),
              step.published)
        << step.action << " after " << logged << " log lines";
    EXPECT_EQ(log_since(logged), step.logged) << step.action << " after " << logged << " log lines";
  }
}

TEST_F(UpdateFlow, WithoutAWindowItDownloadsInstallsAndRelaunchesByItself) {
  begin();
  server.offer("0.5.0", key);
  // After set_all_windows_flag, window_close removes main. With no window left to ask, the worker
  // goes from an auto check to a relaunch on its own.
  set_all_windows_flag(core(), true);
  window_close(a(), "main");
  ASSERT_TRUE(headless::labels(a()).empty());
  actions.sender().send("auto");
  wait_for_relaunch();
  EXPECT_EQ(log(), (std::vector<std::string>{"action auto", "update-available 0.5.0",
                                             "action download", "download started",
                                             "update-downloaded", "action restart",
                                             "user chose restart; installing",
                                             "installed; restarting"}));
  EXPECT_EQ(installed(), "0.5.0");
  // The install and relaunch clear the remembered state.
  EXPECT_FALSE(*shell().update_state.lock());
}

TEST_F(UpdateFlow, ARestartDownloadsANewerVersionFirst) {
  begin();
  headless::focus(a(), "main");
  server.offer("0.5.0", key);
  act("check");
  act("download");
  settle();

  // Its download fails: nothing is installed, the older package stays held.
  server.offer("0.6.0", key);
  // 0.6.0 is offered but no package is served. Restart must try the newer version first and, when
  // that fails, leave the held 0.5.0 uninstalled.
  server.fail_packages();
  std::size_t before = log().size();
  act("restart");
  settle();
  EXPECT_EQ(log_since(before),
            (std::vector<std::string>{
                "action restart", "newer 0.6.0 found at restart (held 0.5.0); downloading first",
                "newer download failed Download request failed with status: 404; not installing "
                "the held version"}));
  auto states = pushes("main");
  ASSERT_GE(states.size(), 2u);
  // Unlike an ordinary progress state, this one carries newer and version alongside percent.
  EXPECT_EQ(states[states.size() - 2],
            (Json{{"phase", "progress"}, {"percent", 0}, {"newer", true}, {"version", "0.6.0"}}));
  // This message differs in its ending from the one a failed plain download pushes.
  EXPECT_EQ(states.back(), error("업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도해 주세요."));
  EXPECT_EQ(installed(), "");

  // A fresh offer serves a package again, so this restart downloads 0.6.0 and installs it instead
  // of 0.5.0.
  server.offer("0.6.0", key);
  before = log().size();
  Pages pages(shell(), {});
  act("restart");
  wait_for_relaunch();
  EXPECT_EQ(log_since(before),
            (std::vector<std::string>{
                "action restart", "newer 0.6.0 found at restart (held 0.5.0); downloading first",
                "user chose restart; installing", "installed; restarting"}));
  EXPECT_EQ(installed(), "0.6.0");
}

TEST_F(UpdateFlow, AStalledRecheckGivesUpAfterFiveSecondsAndInstallsTheHeldPackage) {
  begin();
  server.offer("0.5.0", key);
  act("check");
  act("download");
  settle();
  // With /check stalled, restart's recheck can end only by giving up on its own.
  server.stall(true);
  Pages pages(shell(), {});
  const std::size_t before = log().size();
  const auto started = std::chrono::steady_clock::now();
  act("restart");
  // The moment the check gives up, before the install that follows it.
  while (log_since(before).size() < 2 && std::chrono::steady_clock::now() - started < 10s)
    std::this_thread::sleep_for(1ms);
  // Two new lines mean the restart action and the give-up line are logged, and the install has not
  // yet finished.
  const auto took = std::chrono::steady_clock::now() - started;
  wait_for_relaunch();
  // The give-up comes at five seconds, with half a second allowed for the rest.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5500ms);
  auto lines = log_since(before);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("restart check failed ") && lines[1].ends_with("; installing held"))
      << lines[1];
  EXPECT_EQ(lines[3], "installed; restarting");
  EXPECT_EQ(installed(), "0.5.0");
}

// The timer sleeps 10 s, sends auto, then sleeps 21600 s, six hours, before each further auto.
// Closing the channel during the third sleep ends it. Exactly two autos are queued, and the
// receiver then sees the end as nullopt.
TEST(UpdateTimer, ChecksAfterTenSecondsThenEverySixHours) {
  std::vector<std::chrono::seconds> slept;
  UpdateChannel channel;
  auto receiver = channel.receiver();
  auto_check_timer(channel.sender(), [&](std::chrono::seconds time) {
    slept.push_back(time);
    if (slept.size() == 3) channel.close();
  });
  EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{10s, 21600s, 21600s}));
  EXPECT_EQ(receiver.recv(), "auto");
  EXPECT_EQ(receiver.recv(), "auto");
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

// --- the published state and the page command

using UpdateState = Fixture;

// A non-progress state follows the focused window and makes it the target, while progress stays
// with the current target. A phase that is not a string counts as non-progress. Each state is
// remembered and pushed to the chosen window.
TEST_F(UpdateState, OffersGoToTheWindowInUseTheRestToTheLastTarget) {
  start();
  const std::string w1 = *create_document_window(core());
  headless::load_page(a(), "main", kAppPage);
  headless::load_page(a(), w1, kAppPage);
  headless::focus(a(), w1);
  *shell().update_target.lock() = "main";

  struct Case {
    Json state;
    std::string target;
  } cases[] = {
      {{{"phase", "progress"}, {"percent", 5}}, "main"},
      {{{"phase", "available"}, {"version", "1.0.0"}, {"notes", ""}}, w1},
      {{{"phase", "latest"}, {"version", "0.4.7"}}, w1},
      {{{"phase", 3}}, w1},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(publish_update_state(core(), c.state));
    EXPECT_EQ(*shell().update_target.lock(), c.target) << c.state;
    EXPECT_EQ(*shell().update_state.lock(), c.state);
    EXPECT_EQ(headless::window(a(), c.target)->evaluated.back(), push_script("update", c.state));
  }
  headless::focus(a(), "main");
  EXPECT_TRUE(publish_update_state(core(), {{"phase", "ready"}, {"version", "1.0.0"}}));
  EXPECT_EQ(*shell().update_target.lock(), "main");

  // A target that is gone: the window in use takes the state.
  *shell().update_target.lock() = "w9";
  EXPECT_TRUE(publish_update_state(core(), {{"phase", "progress"}, {"percent", 7}}));
  EXPECT_EQ(*shell().update_target.lock(), "main");
}

// The state is remembered while w1's page is loading and pushed only once it has loaded. main, not
// the target, gets nothing.
TEST_F(UpdateState, APageStillLoadingGetsTheStateWhenItHasLoaded) {
  start();
  const std::string w1 = *create_document_window(core());
  headless::focus(a(), w1);
  const Json offer{{"phase", "available"}, {"version", "1.0.0"}, {"notes", "n"}};
  EXPECT_TRUE(publish_update_state(core(), offer));
  EXPECT_TRUE(headless::window(a(), w1)->evaluated.empty());
  headless::load_page(a(), "main", kAppPage);
  headless::load_page(a(), w1, kAppPage);
  EXPECT_TRUE(headless::window(a(), "main")->evaluated.empty());
  EXPECT_EQ(headless::window(a(), w1)->evaluated, std::vector<std::string>{push_script("update", offer)});
}

TEST_F(UpdateState, NothingIsRememberedWithoutAWindow) {
  start();
  set_all_windows_flag(core(), true);
  window_close(a(), "main");
  headless::wait_idle(a());  // the close runs on the main thread
  // With no window there is no target, so publishing reports false and stores neither state nor
  // target.
  EXPECT_FALSE(publish_update_state(core(), {{"phase", "available"}, {"version", "1.0.0"}}));
  EXPECT_FALSE(publish_update_state(core(), {{"phase", "progress"}, {"percent", 1}}));
  EXPECT_FALSE(*shell().update_state.lock());
  EXPECT_FALSE(*shell().update_target.lock());
}

// Without a sender, no worker runs. check answers the calling page with the disabled notice, and
// later and restart drop the held state. Every recognised action except auto makes the calling
// window the target, while unknown or miscased actions change nothing.
TEST_F(UpdateState, WithUpdatesOffACheckTellsTheCallingPageOnly) {
  start();
  ASSERT_FALSE(*shell().update_tx.lock());
  EXPECT_EQ(update_thread_starts(), 0);
  const std::string w1 = *create_document_window(core());
  const Json held{{"phase", "ready"}, {"version", "1.0.0"}};
  struct Case {
    const char* action;
    bool pushed;
    bool clears;
    bool targets;
  } cases[] = {
      {"check", true, false, true},   {"download", false, false, true},
      {"later", false, true, true},   {"restart", false, true, true},
      {"auto", false, false, false},  {"Check", false, false, false},
  };
  for (const Case& c : cases) {
    *shell().update_state.lock() = held;
    *shell().update_target.lock() = "main";
    const std::size_t before = headless::window(a(), w1)->evaluated.size();
    EXPECT_EQ(text_of(headless::call(a(), w1, "shell_update_action", {{"action", c.action}})),
              "json:null");
    auto evaluated = headless::window(a(), w1)->evaluated;
    if (c.pushed) {
      ASSERT_EQ(evaluated.size(), before + 1) << c.action;
      // The disabled notice uses a different script form from kPushPrefix, so pushes() would not
      // pick it up.
      EXPECT_EQ(evaluated.back(),
                "window.__ostrelShell.push('update',{phase:'error',message:'이 설치본에서는 "
                "업데이트 확인을 쓸 수 없습니다.'})");
    } else {
      EXPECT_EQ(evaluated.size(), before) << c.action;
    }
    EXPECT_TRUE(headless::window(a(), "main")->evaluated.empty()) << c.action;
    EXPECT_EQ(shell().update_state.lock()->has_value(), !c.clears) << c.action;
    EXPECT_EQ(*shell().update_target.lock(), c.targets ? w1 : "main") << c.action;
  }
  // With updates off, no updater log is written at all.
  EXPECT_FALSE(fs::exists(root / "logs/updater.log"));
}

TEST_F(UpdateState, ThePageActionsReachTheWorkerAndAutoDoesNot) {
  start();
  UpdateChannel channel;
  *shell().update_tx.lock() = channel.sender();
  // Only the four page actions are forwarded; auto, empty and unknown strings are dropped.
  for (const char* action : {"check", "auto", "download", "", "later", "restart", "bogus"})
    headless::call(a(), "main", "shell_update_action", {{"action", action}});
  // Closing first makes recv return nullopt once the queued actions are drained, so the loop ends.
  channel.close();
  std::vector<std::string> received;
  while (auto action = channel.receiver().recv()) received.push_back(*action);
  EXPECT_EQ(received, (std::vector<std::string>{"check", "download", "later", "restart"}));
}

}  // namespace
}  // namespace oz::test

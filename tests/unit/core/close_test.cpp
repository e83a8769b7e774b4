/*
 * Tests the close and quit flow on the headless backend. Closing a window whose page has loaded
 * evaluates a closeCheck script carrying a 16-character id; the page then acknowledges through
 * shell_close_ack and answers through shell_close_answer, and the window closes or stays. The
 * CloseFlow fixture starts the core with the app page in "main". Its helpers read the asked ids
 * back from each window's evaluated scripts and watch the shell's window registry, so each test
 * drives real commands and checks the resulting state. Further tests cover quitting through the
 * menu or an exit_requested run event, cleanup when a window is destroyed, opened-document run
 * events, focus and drag state.
 */
#include "lib/close.h"

#include <future>

#include "fixture.h"
#include "lib/events.h"
#include "lib/windows.h"

namespace oz::test {
namespace {

using namespace std::chrono_literals;

// Only a page at this URL counts as the application's own: only such a page is asked before its
// window closes, and only its answers are heard.
constexpr const char* kAppPage = "ostrel://localhost/index.html";
// The id follows this prefix directly, so the asking script for id X is this prefix plus X plus
// "\")}catch(e){}".
constexpr std::string_view kAsk = "try{window.__ostrelShell.closeCheck(\"";
// Text of the menu item that starts a quit.
constexpr const char* kQuit = "오스트렐 오피스 종료";

class CloseFlow : public Fixture {
 protected:
  // Loading the app page in SetUp makes "main" a loaded window, so every close of it in these
  // tests asks first.
  void SetUp() override {
    Fixture::SetUp();
    start();
    headless::load_page(a(), "main", kAppPage);
  }
  std::string open_loaded_window() {
    // A failed creation yields a label that names no window, so the lookups that follow find
    // nothing instead of failing on an empty optional.
    std::string label = create_document_window(core()).value_or("(failed)");
    headless::load_page(a(), label, kAppPage);
    return label;
  }
  // The ids of the close questions evaluated in the window's page, in order.
  std::vector<std::string> questions(const std::string& label) {
    std::vector<std::string> ids;
    auto view = headless::window(a(), label);
    if (!view) return ids;
    // Scripts are kept in evaluation order, so a later question's id follows an earlier one;
    // drag-state and other scripts lack the prefix and are skipped.
    for (const std::string& script : view->evaluated)
      if (script.starts_with(kAsk)) ids.push_back(script.substr(kAsk.size(), 16));
    return ids;
  }
  // Waits for the window's `n`th question and returns its id ("" when none came).
  std::string question(const std::string& label, std::size_t n = 1) {
    // n counts from 1; returning "" lets the caller's assertion fail instead of indexing past the
    // end.
    if (!eventually([&] { return questions(label).size() >= n; })) return "";
    return questions(label)[n - 1];
  }
  // The answer comes back as text such as "json:null" or "rejected:origin".
  std::string call(const std::string& label, const std::string& name, Json args) {
    return text_of(headless::call(a(), label, name, std::move(args)));
  }
  void ack(const std::string& label, const std::string& id) {
    // Acks and answers return null even when they are ignored (wrong window, id or page), so the
    // tests judge their effect by the shell state instead.
    EXPECT_EQ(call(label, "shell_close_ack", {{"id", id}}), "json:null");
  }
  void answer(const std::string& label, const std::string& id, bool ok) {
    EXPECT_EQ(call(label, "shell_close_answer", {{"id", id}, {"ok", ok}}), "json:null");
  }
  bool open(const std::string& label) { return headless::window(a(), label).has_value(); }
  // False both when no question is pending and when the label is not registered at all.
  bool asking(const std::string& label) {
    auto windows = shell().windows.lock();
    auto found = windows->find(label);
    return found != windows->end() && found->second.close_check;
  }
  bool gone(const std::string& label) {
    // Both the native window and its registry entry must be gone, so this also checks the cleanup
    // that follows a close.
    return !open(label) && !shell().windows.lock()->count(label);
  }
};

TEST_F(CloseFlow, APageThatNeverFinishedLoadingClosesAtOnce) {
  const std::string w1 = create_document_window(core()).value_or("");
  // w1 never loaded a page, so there is no page to ask and the close goes ahead without waiting.
  window_close(a(), w1);
  EXPECT_TRUE(eventually([&] { return gone(w1); }));
  // No window was asked: main's page saw no script.
  EXPECT_TRUE(headless::window(a(), "main")->evaluated.empty());
  EXPECT_EQ(headless::exit_count(a()), 0);
}

TEST_F(CloseFlow, APageThatNeverAcknowledgesClosesAfterMoreThanThreeSeconds) {
  headless::focus(a(), "main");
  const std::string w1 = open_loaded_window();
  // The headless monotonic clock is read here so the last check can bound how long the close took.
  const auto asked_at = monotonic_now(a());
  window_close(a(), w1);
  const std::string id = question(w1);
  // The id is 16 characters, so questions() read a whole id.
  ASSERT_EQ(id.size(), 16u);
  EXPECT_TRUE(headless::window(a(), w1)->focused);  // brought to the front first
  EXPECT_EQ(headless::window(a(), w1)->evaluated.back(),
            "try{window.__ostrelShell.closeCheck(\"" + id + "\")}catch(e){}");

  // The wait ends only after more than 3000 ms, so reaching exactly 3000 ms must leave the window
  // open.
  headless::advance_clock(a(), 3000ms);
  std::this_thread::sleep_for(700ms);  // two steps of the wait
  EXPECT_TRUE(open(w1)) << "closed at exactly 3 s";
  // One more millisecond, 3001 ms in all, passes the limit and the window closes.
  headless::advance_clock(a(), 1ms);
  EXPECT_TRUE(eventually([&] { return gone(w1); }));
  EXPECT_LT(monotonic_now(a()) - asked_at, 4000ms);
  EXPECT_EQ(headless::exit_count(a()), 0);  // main is still there
}

TEST_F(CloseFlow, AnAcknowledgedQuestionWaitsForTheAnswer) {
  window_close(a(), "main");
  const std::string id = question("main");
  // Acknowledging lifts the time limit: 5000 ms later the window is still open.
  ack("main", id);
  headless::advance_clock(a(), 5000ms);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(open("main"));
  // A refusal clears the question and leaves close_allowed false, so a later close asks again.
  answer("main", id, false);
  EXPECT_TRUE(eventually([&] { return !asking("main"); }));
  EXPECT_TRUE(open("main"));
  EXPECT_FALSE(shell().windows.lock()->at("main").close_allowed);

  // The next close asks again, with a new question; agreeing closes the last
  // window, and the application exits.
  window_close(a(), "main");
  // The first question's script is still in the list, hence n = 2.
  const std::string again = question("main", 2);
  EXPECT_NE(again, id);
  answer("main", again, true);
  EXPECT_TRUE(eventually([&] { return gone("main"); }));
  // main was the last window, so agreeing ends the application once, with code 0.
  EXPECT_EQ(headless::exit_code(a()), 0);
  EXPECT_EQ(headless::exit_count(a()), 1);
}

TEST_F(CloseFlow, AReloadKeepsTheWindowAndTheOldIdIsIgnored) {
  window_close(a(), "main");
  const std::string old = question("main");
  ack("main", old);
  // A reload ends the pending question without closing the window.
  headless::load_page(a(), "main", kAppPage);
  EXPECT_TRUE(eventually([&] { return !asking("main"); }));
  answer("main", old, true);  // late: the question is gone
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(open("main"));

  window_close(a(), "main");
  const std::string fresh = question("main", 2);
  // The old id stays unknown even while a new question is pending; only the current id counts.
  answer("main", old, true);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(open("main"));
  EXPECT_TRUE(asking("main"));
  answer("main", fresh, true);
  EXPECT_TRUE(eventually([&] { return gone("main"); }));
}

TEST_F(CloseFlow, TwoCloseRequestsShareOneQuestion) {
  window_close(a(), "main");
  const std::string id = question("main");
  window_close(a(), "main");
  // Both close requests are waiting at once, yet only one closeCheck is evaluated.
  EXPECT_TRUE(eventually([&] { return headless::threads_running(a(), "close_request") == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(questions("main"), std::vector<std::string>{id});
  answer("main", id, true);
  EXPECT_TRUE(eventually([&] { return gone("main"); }));
  // One answer settles both requests, and the application exits only once.
  EXPECT_EQ(headless::exit_count(a()), 1);
}

// A page answers only its own window's question, and only from the app's own page.
TEST_F(CloseFlow, OnlyTheAskedPageCanAnswer) {
  const std::string w1 = open_loaded_window();
  window_close(a(), "main");
  const std::string id = question("main");
  // w1 uses main's id, but an answer counts only from the window that was asked, so main's
  // question stays unacknowledged.
  ack(w1, id);
  answer(w1, id, true);
  EXPECT_FALSE(shell().windows.lock()->at("main").close_check->acknowledged.load());
  // An id that was never issued, and the empty id, are ignored.
  for (const char* made_up : {"0123456789abcdef", ""}) answer("main", made_up, true);
  // Once the page leaves the app origin, even the right id from the right window is ignored.
  headless::set_page_url(a(), "main", "about:blank");
  answer("main", id, true);
  EXPECT_EQ(*shell().windows.lock()->at("main").close_check->answer.lock(),
            CloseCheck::Answer::Pending);
  EXPECT_TRUE(open("main"));

  headless::set_page_url(a(), "main", kAppPage);
  answer("main", id, true);
  EXPECT_TRUE(eventually([&] { return gone("main"); }));
  // Only the asked window closes.
  EXPECT_TRUE(open(w1));
}

TEST_F(CloseFlow, QuitAsksInLabelOrderAndStopsAtTheFirstRefusal) {
  const std::string w1 = open_loaded_window();
  const std::string w2 = open_loaded_window();
  // Labels are asked in byte order: "main", then "w1", then "w2".
  ASSERT_TRUE(headless::choose_menu_item(a(), kQuit));
  // No exit code is set while answers are pending.
  EXPECT_FALSE(headless::exit_code(a()));
  answer("main", question("main"), true);
  // w1 refuses, so the quit stops there and w2 is never asked.
  answer(w1, question(w1), false);
  EXPECT_TRUE(eventually([&] { return headless::threads_running(a(), "quit_flow") == 0; }));
  EXPECT_TRUE(questions(w2).empty());
  EXPECT_FALSE(headless::exit_code(a()));
  // A stopped quit clears the quitting flag and every close_allowed, including main's, which had
  // agreed.
  EXPECT_FALSE(shell().quitting.load());
  for (const auto& label : {"main", w1.c_str(), w2.c_str()}) {
    EXPECT_TRUE(open(label)) << label;
    EXPECT_FALSE(shell().windows.lock()->at(label).close_allowed) << label;
  }

  // Quitting again asks all three again; when all agree the application exits once.
  RunEvent quit;
  quit.kind = RunEvent::Kind::exit_requested;
  // A system exit request is held back and starts a new quit round.
  EXPECT_TRUE(headless::raise_run_event(a(), quit).prevented);
  // main and w1 get their second question; w2 gets its first.
  answer("main", question("main", 2), true);
  answer(w1, question(w1, 2), true);
  answer(w2, question(w2, 1), true);
  EXPECT_TRUE(eventually([&] { return headless::exit_code(a()).has_value(); }));
  EXPECT_TRUE(eventually([&] { return headless::threads_running(a(), "quit_flow") == 0; }));
  EXPECT_EQ(headless::exit_code(a()), 0);
  EXPECT_EQ(headless::exit_count(a()), 1);
  // A quit that succeeds leaves quitting set and every entry allowed to close.
  EXPECT_TRUE(shell().quitting.load());
  for (const auto& [label, entry] : *shell().windows.lock())
    EXPECT_TRUE(entry.close_allowed) << label;
}

TEST_F(CloseFlow, AWindowDestroyedDuringTheQuitCountsAsAgreeing) {
  const std::string w1 = open_loaded_window();
  ASSERT_TRUE(headless::choose_menu_item(a(), kQuit));
  ASSERT_FALSE(question("main").empty());
  // Destroying main mid-quit counts as its agreement, so w1's yes alone completes the quit.
  headless::destroy_window(a(), "main");
  answer(w1, question(w1), true);
  EXPECT_TRUE(eventually([&] { return headless::exit_code(a()).has_value(); }));
  EXPECT_EQ(headless::exit_code(a()), 0);
}

TEST_F(CloseFlow, ExitRequestsThatPassWithoutAsking) {
  // Raises an exit_requested event with the given code and reports whether it went through without
  // starting a quit thread or asking main.
  auto passes = [&](std::optional<int> code) {
    RunEvent event;
    event.kind = RunEvent::Kind::exit_requested;
    event.exit_code = code;
    const bool passed = !headless::raise_run_event(a(), event).prevented;
    EXPECT_EQ(headless::threads_running(a(), "quit_flow"), 0);
    EXPECT_TRUE(questions("main").empty());
    return passed;
  };
  // The restart code passes straight through.
  EXPECT_TRUE(passes(kRestartCode)) << "the relaunch after an update";
  shell().quitting.store(true);
  EXPECT_TRUE(passes(std::nullopt)) << "already quitting";
  shell().quitting.store(false);
  shell().windows.lock()->clear();
  // Once the registry is emptied, there is nothing to ask, with or without a code.
  EXPECT_TRUE(passes(std::nullopt)) << "no window registered";
  EXPECT_TRUE(passes(1)) << "no window registered, with a code";

  // Before setup there is no state: the request passes too.
  Core early(context());
  RunEvent event;
  event.kind = RunEvent::Kind::exit_requested;
  // A core that was never set up has no shell state, and the request is not held back.
  on_run_event(early, event);
  EXPECT_FALSE(event.prevented);

  // Other run events change nothing.
  event = RunEvent{};
  // A default RunEvent is not an exit request.
  on_run_event(core(), event);
  EXPECT_FALSE(event.prevented);
}

TEST_F(CloseFlow, DocumentsFromTheSystemGoToTheOpenThread) {
  RunEvent event;
  event.kind = RunEvent::Kind::opened;
  event.urls = {"file:///home/u/%EA%B0%80.docx", "file:///home/u/notes.txt",
                "file://example.com/x.pdf", "file:///home/u/b.PDF"};
  // Only the two documents with supported extensions in file URLs with an empty host remain. The
  // rest are dropped: the other host and the .txt file. Paths are percent-decoded, and the
  // extension check ignores case (b.PDF).
  headless::raise_run_event(a(), event);
  // One batch of paths arrives, in the order given.
  EXPECT_EQ(OpenedPaths::get().wait_for(1),
            (std::vector<std::vector<std::string>>{{"/home/u/가.docx", "/home/u/b.PDF"}}));
}

TEST_F(CloseFlow, DestroyingTheWindowEndsItsQuestionAndDropsWhatItHeld) {
  const std::string w1 = open_loaded_window();
  // ask_close blocks until the window is settled, so it runs on its own thread; the ack lifts the
  // time limit, so only the destruction can end it.
  auto asked = std::async(std::launch::async, [&] { return ask_close(core(), w1); });
  ack(w1, question(w1));
  {
    auto documents = shell().documents.lock();
    auto bytes = [] { return *SealedBytes::copy_of("x", 1); };
    (*documents)[1] = DocumentEntry{w1, "a.docx", bytes()};
    (*documents)[2] = DocumentEntry{"main", "b.docx", bytes()};
    (*documents)[3] = DocumentEntry{w1, "c.docx", bytes()};
  }
  *shell().last_focused.lock() = w1;
  *shell().update_target.lock() = w1;

  headless::destroy_window(a(), w1);
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  // Destruction ends the wait with true, as if the window had agreed.
  EXPECT_TRUE(asked.get());
  // Only entry 2, held by main, survives; w1's documents 1 and 3 are dropped.
  EXPECT_EQ(shell().documents.lock()->size(), 1u);
  EXPECT_EQ(shell().documents.lock()->count(2), 1u);
  // last_focused and update_target pointed at w1, so both are cleared.
  EXPECT_FALSE(*shell().last_focused.lock());
  EXPECT_FALSE(*shell().update_target.lock());
  EXPECT_FALSE(shell().windows.lock()->count(w1));

  // Another window's destruction leaves these alone.
  *shell().last_focused.lock() = "main";
  *shell().update_target.lock() = "main";
  const std::string w2 = open_loaded_window();
  headless::destroy_window(a(), w2);
  // They are cleared only when they name the destroyed window.
  EXPECT_EQ(*shell().last_focused.lock(), "main");
  EXPECT_EQ(*shell().update_target.lock(), "main");
  EXPECT_EQ(shell().documents.lock()->size(), 1u);
}

TEST_F(CloseFlow, AskingAWindowThatIsNotRegisteredAnswersAtOnce) {
  // An unknown label is not asked and counts as agreeing.
  EXPECT_TRUE(ask_close(core(), "w9"));
  // A registered window whose native window is gone cannot be asked.
  shell().windows.lock()->emplace("w7", WindowEntry{}).first->second.loaded = true;
  EXPECT_TRUE(ask_close(core(), "w7"));
  // No question was registered for w7.
  EXPECT_FALSE(shell().windows.lock()->at("w7").close_check);
}

TEST_F(CloseFlow, FocusAndDragsAndDrops) {
  struct Opened {
    std::vector<std::string> paths;
    std::optional<std::string> target;
    bool silent = true;
  };
  // The promise is shared with the routine, which can set it only once, so a single drop is
  // expected.
  auto opened = std::make_shared<std::promise<Opened>>();
  set_open_routine_for_testing([opened](Core&, const std::vector<std::string>& paths,
                                        const std::optional<std::string>& target, bool silent) {
    opened->set_value({paths, target, silent});
    return OpenOutcome{};
  });
  const std::string w1 = open_loaded_window();
  headless::focus(a(), w1);
  // Focus records the window in last_focused; losing focus leaves it there.
  EXPECT_EQ(*shell().last_focused.lock(), w1);
  headless::raise_window_event(a(), {WindowEvent::Kind::unfocused, w1});
  EXPECT_EQ(*shell().last_focused.lock(), w1);

  const std::string on = "try{window.__ostrelShell.dragState(true)}catch(e){}";
  const std::string off = "try{window.__ostrelShell.dragState(false)}catch(e){}";
  // Raises a drag event on main carrying the given paths.
  auto drag = [&](WindowEvent::Kind kind, std::vector<fs::path> paths = {}) {
    WindowEvent event{kind, "main"};
    event.paths = std::move(paths);
    headless::raise_window_event(a(), event);
  };
  drag(WindowEvent::Kind::drag_enter);
  drag(WindowEvent::Kind::drag_over);
  drag(WindowEvent::Kind::drag_leave);
  drag(WindowEvent::Kind::drag_enter);
  drag(WindowEvent::Kind::drag_drop, {"/home/u/가.docx", "/home/u/b.pdf"});
  // Enter and a second enter push "on"; leave and drop push "off"; drag_over pushes nothing, so
  // five events give four scripts.
  EXPECT_EQ(headless::window(a(), "main")->evaluated, (std::vector<std::string>{on, off, on, off}));
  auto got = opened->get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  Opened drop = got.get();
  EXPECT_EQ(drop.paths, (std::vector<std::string>{"/home/u/가.docx", "/home/u/b.pdf"}));
  EXPECT_EQ(drop.target, "main");
  // A drop passes its paths to the open routine targeted at main, not silent.
  EXPECT_FALSE(drop.silent);

  // A window that is gone gets no drag state.
  push_drag_state(a(), "w9", true);
  // No window appears for the label.
  EXPECT_FALSE(headless::window(a(), "w9"));
}

}  // namespace
}  // namespace oz::test

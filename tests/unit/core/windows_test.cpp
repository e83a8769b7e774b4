/*
 * Exercises window management through Fixture and the headless backend. It covers label
 * allocation, cleanup after a failed build, concurrent creation, the WindowSpec of main and of
 * cascaded windows, target choice, titles and push scripts, navigation and permission policy,
 * replay of waiting work on page load, import holds, download dialogs and the app scheme. SetUp
 * starts the fixture first, so a "main" window already exists in every test. Tests seed shell
 * state through its lock guards, then drive events with headless helpers and read back specs,
 * titles and evaluated scripts.
 */
#include "lib/windows.h"

#include "fixture.h"
#include "lib/serve_app.h"
#include "serve/serve.h"
#include "support/url.h"

namespace oz::test {
namespace {

constexpr const char* kAppPage = "ostrel://localhost/index.html";

class Windows : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    start();
  }
  // A failed create yields "(failed)" instead of throwing, so an error shows up as a label
  // mismatch in the assertion.
  std::string create() { return create_document_window(core()).value_or("(failed)"); }
};

// "main" is handed out whenever it is free. Other windows get "w" plus a counter that only grows,
// so w1 is not reused after destruction, and recreating main does not reset the counter to w3.
TEST_F(Windows, LabelsAreMainThenNumbersNeverReused) {
  EXPECT_EQ(create(), "w1");
  EXPECT_EQ(create(), "w2");
  headless::destroy_window(a(), "w1");
  EXPECT_EQ(create(), "w3");
  headless::destroy_window(a(), "main");
  EXPECT_EQ(create(), "main");
  EXPECT_EQ(create(), "w4");
  EXPECT_EQ(window_labels(core()), (std::vector<std::string>{"main", "w2", "w3", "w4"}));
}

TEST_F(Windows, AFailedBuildRemovesItsEntry) {
  headless::fail_next_build(a(), "no display");
  auto created = create_document_window(core());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "no display");
  // Only main remains, so the entry made for the failed window was taken back out of the map.
  EXPECT_EQ(shell().windows.lock()->size(), 1u);
}

// The mutex guards only the test's own set. Eight threads times ten creates must still give 80
// distinct labels, and main brings the listed total to 81.
TEST_F(Windows, LabelsFromEightThreadsAreDistinct) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> labels;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto label = create();
        std::lock_guard lock(mutex);
        EXPECT_TRUE(labels.insert(label).second) << label;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(labels.size(), 80u);
  EXPECT_EQ(window_labels(core()).size(), 81u);
}

TEST_F(Windows, TheSpecCarriesTheThreeScriptsInOrder) {
  // The main window gets the app page, the app title, 1440x900 with a 900x600 minimum and no
  // position. It carries three scripts: the first runs in every frame and the other two only in
  // the main frame.
  const WindowSpec spec = headless::window(a(), "main")->spec;
  EXPECT_EQ(spec.url, kAppPage);
  EXPECT_EQ(spec.title, "오스트렐 오피스");
  EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height),
            std::make_tuple(1440.0, 900.0, 900.0, 600.0));
  EXPECT_FALSE(spec.position);
  ASSERT_EQ(spec.scripts.size(), 3u);
  EXPECT_FALSE(spec.scripts[0].main_frame_only);
  EXPECT_TRUE(spec.scripts[1].main_frame_only);
  EXPECT_TRUE(spec.scripts[2].main_frame_only);
  EXPECT_EQ(spec.scripts[1].source.find("__OO_STORE_MANAGED__"), std::string::npos);
}

TEST_F(Windows, TheCascadeFollowsTheSourceWindow) {
  struct Case {
    const char* what;
    bool maximized, fullscreen;
    std::optional<Monitor> monitor;
    std::optional<LogicalPosition> position;
    double width, height;
  };
  // The source window is 2000x1200 at scale 2, so its logical size is 1000x600, which the new
  // window keeps. From physical (100,80), i.e. logical (50,40), the expected cascade spot is
  // (80,70). It is still placed there when no monitor is known.
  const Monitor big{{0, 0}, {5120, 2880}}, small{{0, 0}, {2100, 1300}};
  const Case cases[] = {
      {"normal", false, false, big, LogicalPosition{80, 70}, 1000, 600},
      {"no monitor", false, false, std::nullopt, LogicalPosition{80, 70}, 1000, 600},
      {"crosses the edge", false, false, small, LogicalPosition{20, 20}, 1000, 600},
      {"maximized", true, false, big, std::nullopt, 1440, 900},
      {"full screen", false, true, big, std::nullopt, 1440, 900},
  };
  for (const Case& c : cases) {
    headless::set_window(a(), "main", [&](headless::WindowView& w) {
      w.scale = 2;
      w.position = {100, 80};
      w.size = {2000, 1200};
      w.maximized = c.maximized;
      w.fullscreen = c.fullscreen;
      w.monitor = c.monitor;
    });
    headless::focus(a(), "main");
    const std::string label = create();
    const WindowSpec spec = headless::window(a(), label)->spec;
    EXPECT_EQ(spec.width, c.width) << c.what;
    EXPECT_EQ(spec.height, c.height) << c.what;
    EXPECT_EQ(spec.position.has_value(), c.position.has_value()) << c.what;
    if (spec.position && c.position) {
      EXPECT_EQ(spec.position->x, c.position->x) << c.what;
      EXPECT_EQ(spec.position->y, c.position->y) << c.what;
    }
    EXPECT_EQ(std::tie(spec.min_width, spec.min_height), std::make_tuple(900.0, 600.0));
    // The created window is destroyed after each case so every case starts from main alone.
    headless::destroy_window(a(), label);
  }
}

TEST_F(Windows, TheTargetIsFocusedThenLastFocusedThenMainThenFirst) {
  for (int i = 0; i < 10; ++i) create();  // w1 .. w10
  // Nothing is focused, so main is the target.
  EXPECT_EQ(target_window_label(core()), "main");
  EXPECT_EQ(window_labels(core())[1], "w1");
  // Labels sort as strings, so "w10" comes before "w2".
  EXPECT_EQ(window_labels(core())[2], "w10");
  headless::focus(a(), "w2");
  EXPECT_EQ(target_window_label(core()), "w2");
  headless::set_window(a(), "w2", [](auto& w) { w.focused = false; });
  EXPECT_EQ(target_window_label(core()), "w2");  // remembered
  headless::destroy_window(a(), "w2");
  EXPECT_EQ(target_window_label(core()), "main");  // forgotten with its window
  headless::destroy_window(a(), "main");
  // With main gone, the first label in string order is the target.
  EXPECT_EQ(target_window_label(core()), "w1");
}

TEST_F(Windows, TitlesAndPushes) {
  set_document_title(a(), "main", "보고서.hwp");
  // A named document gives "name - app title". An empty name gives the bare app title.
  EXPECT_EQ(headless::window(a(), "main")->title, "보고서.hwp - 오스트렐 오피스");
  set_document_title(a(), "main", "");
  EXPECT_EQ(headless::window(a(), "main")->title, "오스트렐 오피스");

  EXPECT_EQ(
      push_script("open", Json{{"token", "t"}, {"name", "\");alert(1);//\u2028.docx"}, {"id", 3}}),
      "window.__ostrelShell&&window.__ostrelShell.push(\"open\",{\"id\":3,\"name\":"
      "\"\\\");alert(1);//\\u2028.docx\",\"token\":\"t\"});");
  push_to_page(a(), "nowhere", "open", Json::object());  // no window: nothing happens
  push_to_page(a(), "main", "update", Json{{"phase", "latest"}});
  EXPECT_EQ(headless::window(a(), "main")->evaluated.back(),
            "window.__ostrelShell&&window.__ostrelShell.push(\"update\",{\"phase\":\"latest\"});");
}

TEST_F(Windows, NavigationStaysOnTheAppOrigin) {
  // Allowed are the ostrel scheme in any case with the host exactly lowercase "localhost" and no
  // port, a blob of that origin, and about:blank. A port, an uppercase or longer host, any other
  // scheme and unparsable text are refused.
  const std::pair<const char*, bool> cases[] = {
      {"ostrel://localhost/index.html", true},
      {"ostrel://localhost/a/b?x=1#y", true},
      {"OSTREL://localhost/", true},
      {"blob:ostrel://localhost/1b2c", true},
      {"about:blank", true},
      {"ostrel://localhost:8080/", false},
      {"ostrel://LOCALHOST/", false},
      {"ostrel://ostrel.localhost/", false},
      {"https://localhost/", false},
      {"http://example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,x", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(on_navigation(url), allowed) << url;
  // New windows from the page are refused even for the app's own URL, and every permission kind is
  // denied.
  EXPECT_EQ(on_new_window("ostrel://localhost/index.html"), NewWindowAnswer::deny);
  for (auto kind : {PermissionKind::camera, PermissionKind::microphone,
                    PermissionKind::camera_and_microphone, PermissionKind::other})
    EXPECT_EQ(on_permission_request(kind), PermissionAnswer::deny);
}

TEST_F(Windows, PageLoadsReplayWhatWaited) {
  *shell().whats_new_since.lock() = "0.4.6";
  *shell().update_state.lock() = Json{{"phase", "available"}, {"version", "0.5.0"}};
  *shell().update_target.lock() = "main";
  {
    // The block scope drops this lock guard before the window map is used again below.
    auto windows = shell().windows.lock();
    WindowEntry& main = windows->at("main");
    main.queued_opens = {Json{{"id", 1}}, Json{{"id", 2}}};
    main.has_document = true;
    main.doc_token = std::string(32, 'a');
  }
  const std::string w1 = create();
  headless::load_page(a(), "main", kAppPage);
  headless::load_page(a(), w1, kAppPage);
  auto evaluated = [&](const std::string& label) {
    return headless::window(a(), label)->evaluated;
  };
  // Main replays its queued opens in order, then What's New, then the update state, because
  // update_target names main.
  EXPECT_EQ(evaluated("main"),
            (std::vector<std::string>{push_script("open", Json{{"id", 1}}),
                                      push_script("open", Json{{"id", 2}}),
                                      push_script("whatsnew", Json{{"since", "0.4.6"}}),
                                      push_script("update", **shell().update_state.lock())}));
  EXPECT_TRUE(evaluated(w1).empty());  // What's New went to one window only
  auto windows = shell().windows.lock();
  // The load clears the document flag and token and counts the load as generation 1.
  EXPECT_FALSE(windows->at("main").has_document);
  EXPECT_FALSE(windows->at("main").doc_token);
  EXPECT_EQ(windows->at("main").load_generation, 1u);
}

TEST_F(Windows, AReloadRefusesTheOpenCloseQuestionAndResetsTheTitle) {
  auto question = std::make_shared<CloseCheck>();
  {
    auto windows = shell().windows.lock();
    windows->at("main").close_check = question;
    // The pending open is stamped with the current clock, and the title is set at that same
    // moment.
    windows->at("main").pending_open = PendingOpen{"k", "t", monotonic_now(a())};
  }
  window_set_title(a(), "main", "a.docx - 오스트렐 오피스");
  headless::advance_clock(a(), std::chrono::milliseconds(14999));
  // A reload answers the waiting close question with KeepOpen. At 14999 ms the title is still
  // kept.
  headless::load_page(a(), "main", kAppPage);
  EXPECT_EQ(*question->answer.lock(), CloseCheck::Answer::KeepOpen);
  EXPECT_EQ(headless::window(a(), "main")->title, "a.docx - 오스트렐 오피스");  // still fresh
  headless::advance_clock(a(), std::chrono::milliseconds(1));
  // At 15000 ms the same reload resets the title to the bare app title.
  headless::load_page(a(), "main", kAppPage);
  EXPECT_EQ(headless::window(a(), "main")->title, "오스트렐 오피스");
}

TEST_F(Windows, TheImportHoldsOpensDuringItsFirstLoad) {
  *shell().pending_import.lock() = PendingImport{"/x", "{}", "1.0"};
  *shell().import_window.lock() = "main";
  shell().windows.lock()->at("main").queued_opens = {Json{{"id", 1}}};
  headless::load_page(a(), "main", kAppPage);
  // While the import targets main, its first load pushes nothing, even with an open queued.
  EXPECT_TRUE(headless::window(a(), "main")->evaluated.empty());
  // The hold applies only to main and only at load 1, not at 2, so the next load replays the
  // queued open.
  EXPECT_TRUE(holds_for_import(shell(), "main", 1));
  EXPECT_FALSE(holds_for_import(shell(), "main", 2));
  EXPECT_FALSE(holds_for_import(shell(), "w1", 1));
  headless::load_page(a(), "main", kAppPage);
  EXPECT_EQ(headless::window(a(), "main")->evaluated,
            std::vector<std::string>{push_script("open", Json{{"id", 1}})});
}

TEST_F(Windows, DownloadsAskWhereToSave) {
  DownloadEvent event;
  // A destination with no usable file name suggests "document". With no answer queued the dialog
  // counts as dismissed and the download is refused.
  for (const char* nameless : {"/tmp/dl/", "/tmp/dl/..", "/tmp/dl/."}) {
    event.destination = nameless;
    EXPECT_FALSE(on_download(a(), "main", event));  // dismissed
    EXPECT_EQ(headless::dialogs(a()).back().options.file_name, "document") << nameless;
  }
  headless::answer_dialog(a(), {"/home/u/report.pdf"});
  event.destination = "/tmp/dl/report.pdf";
  // An answered dialog replaces the destination with the chosen path. The suggested name was the
  // original file name.
  EXPECT_TRUE(on_download(a(), "main", event));
  EXPECT_EQ(event.destination, "/home/u/report.pdf");
  EXPECT_EQ(headless::dialogs(a()).back().options.file_name, "report.pdf");
}

TEST_F(Windows, TheSchemeServesOnlyAfterSetup) {
  auto status = [&] {
    int answered = 0;
    // The request is served from the early web root.
    serve_app_request(a(), core().early().web_root,
                      {"GET", "ostrel://localhost/index.html", {}},
                      [&](SchemeResponse r) { answered = r.status; });
    headless::wait_idle(a());  // answered off the main thread
    return answered;
  };
  // Before build() the scheme serves the page. After build() the same request gets 500.
  EXPECT_EQ(status(), 200);
  build();
  EXPECT_EQ(status(), 500);
}

}  // namespace
}  // namespace oz::test

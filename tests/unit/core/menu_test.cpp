/*
 * Checks the application menu the headless shell installs: its full layout against a fixed table,
 * how the What's New item sends a push script to the focused document window and never to main,
 * that a menu item failing to be created aborts setup before any window exists, and that the quit
 * item exits when no window is left. The tests drive the shell through the Fixture's start() or
 * build() and read back what the headless:: hooks record: the menu tree, each window's evaluated
 * scripts, and exit counts and codes.
 */
#include "lib/menu.h"

#include "fixture.h"
#include "lib/events.h"
#include "lib/windows.h"

namespace oz::test {
namespace {

constexpr const char* kAppPage = "ostrel://localhost/index.html";
// Used both as a table row and as the label passed to choose_menu_item, so the chosen item is the
// one the table checks.
constexpr const char* kWhatsNew = "새 기능 보기";

class Menu : public Fixture {
 protected:
  // Returns the scripts the headless window has run so far, in order; the tests compare these to
  // see which window a menu action reached.
  std::vector<std::string> evaluated(const std::string& label) {
    return headless::window(a(), label)->evaluated;
  }
};

TEST_F(Menu, TheInstalledMenuMatchesTheTable) {
  start();
  struct Row {
    const char* submenu;
    const char* label;  // "-" for a separator
    MenuRole role;
    const char* id;
    bool enabled;
  };
  // Rows are in display order, one per item under its submenu; the flattened comparison below
  // fails on any change of order, count, role, id or enabled state.
  const Row rows[] = {
      {"오스트렐 오피스", "오스트렐 오피스 정보", MenuRole::about, "", true},
      {"오스트렐 오피스", "-", MenuRole::none, "", true},
      {"오스트렐 오피스", "오스트렐 오피스 가리기", MenuRole::hide, "", true},
      {"오스트렐 오피스", "다른 앱 가리기", MenuRole::hide_others, "", true},
      {"오스트렐 오피스", "모두 보기", MenuRole::show_all, "", true},
      {"오스트렐 오피스", "-", MenuRole::none, "", true},
      {"오스트렐 오피스", "오스트렐 오피스 종료", MenuRole::quit, "", true},
      {"편집", "실행 취소", MenuRole::undo, "", true},
      {"편집", "다시 실행", MenuRole::redo, "", true},
      {"편집", "-", MenuRole::none, "", true},
      {"편집", "잘라내기", MenuRole::cut, "", true},
      {"편집", "복사", MenuRole::copy, "", true},
      {"편집", "붙여넣기", MenuRole::paste, "", true},
      {"편집", "모두 선택", MenuRole::select_all, "", true},
      {"보기", "전체 화면", MenuRole::fullscreen, "", true},
      {"도움말", kWhatsNew, MenuRole::none, "whatsnew", true},
      {"도움말", "-", MenuRole::none, "", true},
      {"도움말", "버전 0.4.7", MenuRole::none, "", false},
  };
  std::vector<std::string> want, got;
  // Renders one item as a single comparable string, so a mismatch in EXPECT_EQ shows the exact
  // entry; a separator prints "-" whatever its label, and the role prints as its integer value, so
  // reordering MenuRole changes every line.
  auto line = [](const std::string& submenu, const MenuItem& item) {
    return submenu + " | " + (item.separator ? "-" : item.label) + " | role " +
           std::to_string(static_cast<int>(item.role)) + " | id " + item.id + " | " +
           (item.enabled ? "enabled" : "disabled");
  };
  for (const Row& row : rows) {
    MenuItem item;
    item.label = row.label;
    // The table marks separators by the "-" label, so the expected item's flag is derived the same
    // way.
    item.separator = std::string_view(row.label) == "-";
    item.role = row.role;
    item.id = row.id;
    item.enabled = row.enabled;
    want.push_back(line(row.submenu, item));
  }
  const std::vector<MenuItem> menu = headless::menu(a());
  for (const MenuItem& submenu : menu) {
    // Top-level entries must be plain submenu holders: no id, enabled, not a separator; the label
    // is streamed so a failure names the offender.
    EXPECT_TRUE(submenu.id.empty() && submenu.enabled && !submenu.separator) << submenu.label;
    for (const MenuItem& item : submenu.submenu) {
      // Only two levels are flattened, so a nested submenu would vanish from the comparison unless
      // rejected here.
      EXPECT_TRUE(item.submenu.empty());
      got.push_back(line(submenu.label, item));
    }
  }
  EXPECT_EQ(got, want);
  // ASSERT rather than EXPECT because the next lines index menu[0] and menu[3].
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "오스트렐 오피스");
  EXPECT_EQ(menu[3].label, "도움말");
}

TEST_F(Menu, WhatsNewGoesToTheTargetWindowOnlyEveryTime) {
  start();
  *shell().whats_new_since.lock() = "0.4.6";
  const std::string w1 = create_document_window(core()).value_or("");
  headless::focus(a(), w1);
  // Chosen twice: each choice delivers its own push, giving the two entries expected below.
  ASSERT_TRUE(headless::choose_menu_item(a(), kWhatsNew));
  ASSERT_TRUE(headless::choose_menu_item(a(), kWhatsNew));
  // The script checks that the page's shell object exists before calling push, so a page without
  // it just skips the call.
  const std::string push = push_script("whatsnew", Json{{"all", true}});
  EXPECT_EQ(push, R"(window.__ostrelShell&&window.__ostrelShell.push("whatsnew",{"all":true});)");
  EXPECT_EQ(evaluated(w1), (std::vector<std::string>{push, push}));
  EXPECT_TRUE(evaluated("main").empty());
  EXPECT_EQ(*shell().whats_new_since.lock(), "0.4.6");  // the first-load notice is untouched

  // The version item cannot be chosen; other ids do nothing.
  EXPECT_FALSE(headless::choose_menu_item(a(), "버전 0.4.7"));
  // Ids reach on_menu_event directly; "version" and the upper-case "WHATSNEW" both do nothing, as
  // the unchanged count of two shows, so the match is case-sensitive.
  on_menu_event(core(), "version");
  on_menu_event(core(), "WHATSNEW");
  EXPECT_EQ(evaluated(w1).size(), 2u);

  // With no window left, nothing happens.
  headless::destroy_window(a(), w1);
  headless::destroy_window(a(), "main");
  // Choosing still succeeds with no window, and no window is created to receive the push.
  EXPECT_TRUE(headless::choose_menu_item(a(), kWhatsNew));
  EXPECT_TRUE(window_labels(core()).empty());
}

TEST_F(Menu, AnItemThatCannotBeCreatedFailsSetup) {
  // One item inside a submenu, the disabled item, an edit item, and a submenu label itself: each
  // one's failure alone must abort setup.
  for (const char* label : {kWhatsNew, "버전 0.4.7", "붙여넣기", "도움말"}) {
    // build() without start(), so the failure can be injected before the menu is made.
    build();
    headless::fail_menu_item(a(), label);
    // The error text names the label that failed, as checked on the next line.
    auto setup = headless::start(a(), run_event_handler(core()));
    ASSERT_FALSE(setup) << label;
    EXPECT_EQ(setup.error().text, std::string("the menu item ") + label + " could not be created");
    // Nothing partial remains: no menu is installed and no window was opened.
    EXPECT_TRUE(headless::menu(a()).empty());
    EXPECT_TRUE(headless::labels(a()).empty()) << "no window after a failed menu";
  }
}

TEST_F(Menu, QuittingWithNoWindowEndsAtOnce) {
  start();
  headless::destroy_window(a(), "main");
  // Destroying the last window already counted one exit before the menu is used.
  EXPECT_EQ(headless::exit_count(a()), 1);  // the last window's end
  EXPECT_TRUE(headless::choose_menu_item(a(), "오스트렐 오피스 종료"));
  // The quit item adds a second exit at once with code 0, instead of waiting on a window.
  EXPECT_EQ(headless::exit_count(a()), 2);
  EXPECT_EQ(headless::exit_code(a()), 0);
}

}  // namespace
}  // namespace oz::test

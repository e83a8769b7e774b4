/*
 * Builds the application menu as a tree of MenuItem values and installs it. Standard items act
 * through their roles. The only item with an id is the what's-new item, which the menu-event
 * handler matches.
 */
#include "lib/menu.h"

#include "lib/app_context.h"
#include "lib/state.h"
#include "lib/windows.h"

namespace oz {

namespace {

constexpr const char* kWhatsNewId = "whatsnew";

// An item the platform carries out through its role; it has no id, so it never reaches
// on_menu_event.
MenuItem standard(MenuRole role, std::string label) {
  MenuItem item;
  item.label = std::move(label);
  item.role = role;
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  MenuItem item;
  item.label = std::move(label);
  item.submenu = std::move(items);
  return item;
}

}  // namespace

MenuItem whats_new_menu_item(App&) {
  MenuItem item;
  item.id = kWhatsNewId;
  item.label = "새 기능 보기";
  return item;
}

// The version line is a disabled item that shows the version text from the app context and cannot
// be chosen.
std::vector<MenuItem> app_menu(Core& core) {
  MenuItem version;
  version.label = "버전 " + core.context().version.text();
  version.enabled = false;

  return {
      submenu("오스트렐 오피스", {standard(MenuRole::about, "오스트렐 오피스 정보"), separator(),
                                  standard(MenuRole::hide, "오스트렐 오피스 가리기"),
                                  standard(MenuRole::hide_others, "다른 앱 가리기"),
                                  standard(MenuRole::show_all, "모두 보기"), separator(),
                                  standard(MenuRole::quit, "오스트렐 오피스 종료")}),
      submenu("편집",
              {standard(MenuRole::undo, "실행 취소"), standard(MenuRole::redo, "다시 실행"),
               separator(), standard(MenuRole::cut, "잘라내기"), standard(MenuRole::copy, "복사"),
               standard(MenuRole::paste, "붙여넣기"), standard(MenuRole::select_all, "모두 선택")}),
      submenu("보기", {standard(MenuRole::fullscreen, "전체 화면")}),
      submenu("도움말", {whats_new_menu_item(core.app()), separator(), std::move(version)}),
  };
}

Result<void> install_app_menu(Core& core) { return install_menu(core.app(), app_menu(core)); }

// Any other id is ignored. When there is no target window, nothing is pushed.
void on_menu_event(Core& core, const std::string& item_id) {
  if (item_id != kWhatsNewId) return;
  if (auto target = target_window_label(core))
    push_to_page(core.app(), *target, "whatsnew", Json{{"all", true}});
}

}  // namespace oz

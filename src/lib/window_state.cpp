/*
 * Converts saved window states between their JSON file text and WindowStates, and builds the store
 * the window-state saver uses for that file in the data folder. Loading reads the file directly
 * and parses it leniently, dropping bad entries one at a time. Saving hands the text to the core's
 * settings writer, so the write happens off the caller's thread.
 */
#include "lib/window_state.h"

#include "lib/startup.h"
#include "support/files.h"
#include "support/json_text.h"

namespace oz {

namespace {

// Sizes a window system maps at once, positions on any real arrangement of screens.
constexpr std::int64_t kLargestSize = 16384;
constexpr std::int64_t kFarthestPosition = 65536;

// Width and height must both be integers from 1 to 16384, or the whole entry is dropped. For
// example, width 0 or 20000 loses the entry, not just that field.
std::optional<WindowState> parse_state(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto width = integer_member(value, "width");
  auto height = integer_member(value, "height");
  auto in = [](std::optional<std::int64_t> n, std::int64_t low, std::int64_t high) {
    return n && *n >= low && *n <= high;
  };
  if (!in(width, 1, kLargestSize) || !in(height, 1, kLargestSize)) return std::nullopt;
  // A key that is absent or not a boolean takes the fallback, so "maximized": "yes" reads as
  // false.
  auto flag = [&](const char* key, bool fallback) {
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  WindowState state;
  state.width = static_cast<int>(*width);
  state.height = static_cast<int>(*height);
  auto x = integer_member(value, "x");
  auto y = integer_member(value, "y");
  // The position is kept only when both x and y lie within ±65536; otherwise it stays unset. For
  // example, x 70000 with y 10 drops both.
  if (in(x, -kFarthestPosition, kFarthestPosition) && in(y, -kFarthestPosition, kFarthestPosition))
    state.position = {static_cast<int>(*x), static_cast<int>(*y)};
  state.maximized = flag("maximized", false);
  state.visible = true;  // a window saved hidden would leave the application without one
  state.decorated = flag("decorated", true);
  state.fullscreen = flag("fullscreen", false);
  return state;
}

Json to_json(const WindowState& state) {
  Json value = {{"width", state.width},         {"height", state.height},
                {"maximized", state.maximized}, {"visible", state.visible},
                {"decorated", state.decorated}, {"fullscreen", state.fullscreen}};
  if (state.position) {
    value["x"] = state.position->first;
    value["y"] = state.position->second;
  }
  return value;
}

std::optional<std::filesystem::path> state_file(App& app) {
  auto folder = app_data_dir(app);
  if (!folder) return std::nullopt;
  return *folder / kWindowStateFile;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto all = parse_json(text);
  // A parse failure or a top level that is not an object gives an empty map, so the caller sees no
  // saved windows.
  if (!all || !all->is_object()) return states;
  for (const auto& [label, value] : all->items()) {
    // Each entry is judged on its own, so one bad label does not discard the others.
    if (auto state = parse_state(value)) states[label] = *state;
  }
  return states;
}

std::string window_states_text(const WindowStates& states) {
  Json all = Json::object();
  for (const auto& [label, state] : states) all[label] = to_json(state);
  return json_text(all);
}

WindowStateStore window_state_store(Core& core) {
  WindowStateStore store;
  // A missing data folder or an unreadable file loads as no states.
  store.load = [](App& app) {
    auto file = state_file(app);
    if (!file) return WindowStates{};
    auto text = read_small_file(*file);
    return text ? parse_window_states(*text) : WindowStates{};
  };
  // The lambda keeps a reference to core, so core must outlive the store. Without a data folder
  // the save is skipped.
  store.save = [&core](App& app, const WindowStates& states) {
    if (auto file = state_file(app)) write_setting_file(core, *file, window_states_text(states));
  };
  return store;
}

}  // namespace oz

// The headless keychain and browser: process-wide stand-ins that a test
// scripts. The keychain is a map in memory; without its service every call
// fails, as on a machine where no keyring service answers.
#include <cerrno>
#include <mutex>

#include "platform/headless/headless.h"

namespace oz {

namespace {

// One mutex guards all three fields, so keychain calls from worker threads and a test's scripting
// never race.
struct Keyring {
  std::mutex mutex;
  bool available = true;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::function<Result<void>(const std::string&)> browser;
};

Keyring& keyring() {
  static auto* made = new Keyring;  // outlives detached worker threads
  return *made;
}

Error no_service() { return Error{"no keyring service answered"}; }

}  // namespace

Result<std::string> keychain_get(const KeychainItem& item) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  // Availability is checked before the lookup, so an unavailable service fails even for items that
  // `set_keychain_text` put in place.
  if (!k.available) return unexpected(no_service());
  auto found = k.items.find({item.service, item.account});
  if (found == k.items.end()) return unexpected("no such keychain item", ENOENT);
  return found->second;
}

Result<void> keychain_set(const KeychainItem& item, const std::string& secret) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  if (!k.available) return unexpected(no_service());
  // Creates the item or overwrites its text; the key is the (service, account) pair.
  k.items[{item.service, item.account}] = secret;
  return {};
}

Result<void> keychain_delete(const KeychainItem& item) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  if (!k.available) return unexpected(no_service());
  // Erasing an absent key changes nothing, so deleting a missing item still succeeds.
  k.items.erase({item.service, item.account});
  return {};
}

Result<void> open_in_browser(const std::string& url) {
  // The hook is copied under the lock and called after it is released: a hook that calls
  // `set_browser` or a keychain function does not deadlock on the non-recursive mutex, and a slow
  // hook does not hold up keychain calls.
  std::function<Result<void>(const std::string&)> browser;
  {
    auto& k = keyring();
    std::lock_guard lock(k.mutex);
    browser = k.browser;
  }
  if (!browser) return unexpected("no browser is set");
  return browser(url);
}

namespace headless {

// Items are cleared whether or not the service is made available.
void reset_keychain(bool available) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  k.available = available;
  k.items.clear();
}

// Unlike `keychain_get`, this read ignores `available`, so a test can inspect items while the
// service is off.
std::optional<std::string> keychain_text(const std::string& service, const std::string& account) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  auto found = k.items.find({service, account});
  if (found == k.items.end()) return std::nullopt;
  return found->second;
}

void set_keychain_text(const std::string& service, const std::string& account,
                       std::optional<std::string> text) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  if (text)
    k.items[{service, account}] = std::move(*text);
  else
    k.items.erase({service, account});
}

void set_browser(std::function<Result<void>(const std::string& url)> browser) {
  auto& k = keyring();
  std::lock_guard lock(k.mutex);
  k.browser = std::move(browser);
}

}  // namespace headless

}  // namespace oz

// The keychain (blocking; any thread but the main thread)
//
// Generic-password items of the user's keyring, addressed by a service and an
// account. Only the keyring service holds them: when none answers, every call
// fails, and nothing is ever written anywhere else.
#pragma once

#include <string>

#include "support/result.h"

namespace oz {

struct KeychainItem {
  std::string service;
  std::string account;
};

// The item's text. A missing item is an error with the code ENOENT.
Result<std::string> keychain_get(const KeychainItem& item);
// Creates or replaces the item.
Result<void> keychain_set(const KeychainItem& item, const std::string& secret);
// Deleting a missing item succeeds.
Result<void> keychain_delete(const KeychainItem& item);

}  // namespace oz

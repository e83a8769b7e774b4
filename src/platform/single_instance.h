// The single-instance guard, without a session bus. The first launch listens
// on a Unix socket in a folder private to the user; a later launch connects,
// hands over its working directory and arguments, waits for the
// acknowledgement and ends. A lock file serialises launches; both sides check
// the peer's user id.
//
// Nothing a local process does to the socket holds a launch up: the instance
// serves every connection at once (a message server), each with a short
// deadline for its first byte and one for its whole message, and drops the
// oldest when too many are open; every wait of a launch (the lock, the
// connection, the reply) has a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/launch_message.h"
#include "support/result.h"

namespace oz {

// $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid>, created 0700 and
// checked to be a folder of this user that nobody else may enter.
Result<std::filesystem::path> rendezvous_folder(const std::string& identifier);

struct InstanceLimits {
  std::chrono::milliseconds first_byte_deadline{1000};  // a connection's first byte
  std::chrono::milliseconds message_deadline{5000};     // a connection's whole message
  std::chrono::milliseconds launch_deadline{5000};   // lock, connect and reply of a launch
  std::size_t max_connections = 64;
};

enum class InstanceRole { first, handed_over };

// Claims the rendezvous in `folder`. When an instance answers there, hands
// `launch` over and returns handed_over. Otherwise listens, serves later
// launches on a thread of its own through `on_launch`, and returns first.
Result<InstanceRole> claim_instance(const std::filesystem::path& folder,
                                    const LaunchMessage& launch,
                                    std::function<void(LaunchMessage)> on_launch,
                                    const InstanceLimits& limits = {});

}  // namespace oz

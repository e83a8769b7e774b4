// The page's document commands, after the dispatcher read their arguments and
// checked the sender: fetching an opened document's bytes, reporting what the
// page shows, saving, saving as, and picking files in open panels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace oz {

class Core;
struct FileTokenMap;
struct Shell;

// The map of the window with that label; a new empty map of no window when none has it.
std::shared_ptr<FileTokenMap> window_token_map(Shell& shell, const std::string& label);

// The bytes of a document sent to this window, handed out once; "none" otherwise.
Answer open_document_bytes(Core& core, const std::string& label, std::uint64_t id);
void report_document_state(Core& core, const std::string& label, bool has_document,
                           const std::string& name, const std::optional<std::string>& token);

// {"ok": true, "name"[, "token"]} or {"ok": false, "reason"}; on worker threads.
Json save_document(Core& core, const CommandRequest& request);
Json save_document_as(Core& core, const CommandRequest& request);
Json pick_document(Core& core, const std::string& label);
Json pick_documents(Core& core, const std::string& label);

}  // namespace oz

// The messages of the page-command channel between the web-process extension
// and the UI process. Bytes travel as sealed memory files (SealedBytes).
#pragma once

namespace oz::wire {

// Page to UI: command name, headers as a JSON object text, arguments as JSON
// text ("" with a raw body), raw-body flag, body length. A non-empty raw body
// travels as the one descriptor of the message's fd list.
inline constexpr char kInvoke[] = "ostrel.invoke";
inline constexpr char kInvokeType[] = "(sssbt)";

// UI to page, the reply: kind, text (JSON text or rejection text), byte length.
// Non-empty bytes travel as the one descriptor of the reply's fd list.
inline constexpr char kReply[] = "ostrel.reply";
inline constexpr char kReplyType[] = "(sst)";
inline constexpr char kJson[] = "json";
inline constexpr char kBytes[] = "bytes";
inline constexpr char kError[] = "error";

}  // namespace oz::wire

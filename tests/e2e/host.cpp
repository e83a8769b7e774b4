// The end-to-end test host: the real application with the test commands.
//   test_sha256 <raw body>   answers {"sha256", "size", "headers"} of what arrived
//   test_bytes {size}        answers `size` bytes of the test pattern, raw
//   test_wait {ms}           answers {"waited": ms} from a task, ms later
//   test_push {label, kind, payload}  pushes into a page from a new thread
//   test_new_window          creates a document window from a task; answers its label
//   test_launch              runs this program again as a later launch, with the
//                            arguments in $OZ_E2E_LATER_ARGS (one a line); answers
//                            {"code"} when it ended (-1: by a signal)
//   test_file_size_limit     answers this process's file-size limit in bytes, or null
//                            when it has none
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "host_lib.h"
#include "lib/windows.h"
#include "support/crypto.h"

namespace oz::e2e {
namespace {

// The JSON argument `key`, or nullptr (the call is then rejected).
const Json* arg(const CommandRequest& request, const char* key) {
  const auto* args = std::get_if<Json>(&request.args);
  if (args == nullptr || !args->is_object() || !args->contains(key)) {
    request.responder.reject(std::string("missing ") + key);
    return nullptr;
  }
  return &(*args)[key];
}

void sha256_of_body(App& app, CommandRequest request) {
  if (!raw_body(request)) return request.responder.reject("a raw body was expected");
  spawn_task(app, [request = std::move(request)] {
    const RawBody& body = *raw_body(request);
    Json headers = Json::object();
    for (const auto& [name, value] : body.headers) headers[name] = value;
    request.responder.resolve({{"sha256", sha256_hex(body.bytes.data, body.bytes.size)},
                               {"size", body.bytes.size},
                               {"headers", headers}});
  });
}

void pattern(App&, CommandRequest request) {
  const Json* size = arg(request, "size");
  if (size == nullptr) return;
  if (!size->is_number_unsigned()) return request.responder.reject("size");
  Bytes bytes = pattern_bytes(size->get<std::size_t>());
  auto sealed = SealedBytes::copy_of(bytes.data(), bytes.size());
  if (!sealed) return request.responder.reject(sealed.error().message());
  request.responder.resolve_bytes(std::move(*sealed));
}

void wait_then_answer(App& app, CommandRequest request) {
  const Json* ms = arg(request, "ms");
  if (ms == nullptr) return;
  if (!ms->is_number_unsigned()) return request.responder.reject("ms");
  auto waited = ms->get<std::uint64_t>();
  spawn_task(app, [waited, request = std::move(request)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(waited));
    request.responder.resolve({{"waited", waited}});
  });
}

void push(App& app, CommandRequest request) {
  const Json* label = arg(request, "label");
  const Json* kind = label ? arg(request, "kind") : nullptr;
  const Json* payload = kind ? arg(request, "payload") : nullptr;
  if (payload == nullptr) return;
  if (!label->is_string() || !kind->is_string()) return request.responder.reject("label, kind");
  spawn_detached("test-push",
                 [&app, label = label->get<std::string>(), kind = kind->get<std::string>(),
                  payload = *payload] { push_to_page(app, label, kind, payload); });
  request.responder.resolve(nullptr);
}

void new_window(App& app, CommandRequest request) {
  spawn_detached("test-window", [&app, request = std::move(request)] {
    auto created = create_document_window(host_core());
    if (!created) return request.responder.reject(created.error().message());
    configure_web_views(app);
    request.responder.resolve(*created);
  });
}

void later_launch(App& app, CommandRequest request) {
  std::vector<std::string> texts = {"/proc/self/exe"};
  const char* later = std::getenv("OZ_E2E_LATER_ARGS");
  std::string_view rest = later != nullptr ? later : "";
  while (!rest.empty()) {
    auto end = std::min(rest.find('\n'), rest.size());
    texts.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  spawn_task(app, [request = std::move(request), texts] {
    std::vector<char*> argv;
    for (const auto& text : texts) argv.push_back(const_cast<char*>(text.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
      return request.responder.reject("the later launch could not start");
    }
    int status = 0;
    waitpid(child, &status, 0);
    request.responder.resolve({{"code", WIFEXITED(status) ? WEXITSTATUS(status) : -1}});
  });
}

void file_size_limit(App&, CommandRequest request) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return request.responder.reject("getrlimit");
  request.responder.resolve(limit.rlim_cur == RLIM_INFINITY ? Json(nullptr)
                                                            : Json(limit.rlim_cur));
}

}  // namespace
}  // namespace oz::e2e

int main() {
  using namespace oz::e2e;
  HostCommands commands;
  add_common_commands(commands);
  commands["test_sha256"] = sha256_of_body;
  commands["test_bytes"] = pattern;
  commands["test_wait"] = wait_then_answer;
  commands["test_push"] = push;
  commands["test_new_window"] = new_window;
  commands["test_launch"] = later_launch;
  commands["test_file_size_limit"] = file_size_limit;
  run_host(std::move(commands));
}

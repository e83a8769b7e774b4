// Opening, fetching, saving and picking documents on the headless backend.
#include "lib/documents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "filesave/file_tokens.h"
#include "filesave/save.h"
#include "fixture.h"
#include "lib/windows.h"
#include "support/unique_fd.h"
#include "unit/kit/child.h"

namespace oz::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAppPage = "ostrel://localhost/index.html";

class Documents : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    set_open_routine_for_testing({});  // the real routine
    // The docs folder is created before start, so it exists for every test.
    docs = root / "docs";
    fs::create_directories(docs);
    start();
    headless::load_page(a(), "main", kAppPage);
  }

  fs::path doc(const std::string& name, const std::string& text = "bytes") {
    spit(docs / name, text);
    return docs / name;
  }
  OpenOutcome open(const std::vector<fs::path>& paths,
                   const std::optional<std::string>& target = std::nullopt, bool silent = true) {
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path.string());
    return open_paths(core(), texts, target, silent);
  }
  // The "open" payloads pushed into a window's page, in order.
  std::vector<Json> pushed_opens(const std::string& label) {
    std::vector<Json> opens;
    // Each pushed open is this call with a JSON payload, and the last two characters of the script
    // close the call.
    const std::string prefix = "window.__ostrelShell&&window.__ostrelShell.push(\"open\",";
    const auto window = headless::window(a(), label);
    for (const std::string& script : window->evaluated) {
      if (script.rfind(prefix, 0) == 0) {
        // The slice between the prefix and those two closing characters is the payload.
        opens.push_back(
            *parse_json(script.substr(prefix.size(), script.size() - prefix.size() - 2)));
      }
    }
    return opens;
  }
  // The alert shown by the open thread's message box, waited for.
  std::optional<headless::DialogRecord> alert() {
    // Polls 200 times, 10 ms apart, about two seconds in all, and returns the first alert
    // recorded.
    for (int i = 0; i < 200; ++i) {
      for (const auto& record : headless::dialogs(a())) {
        if (record.kind == "alert") return record;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::string confirm(const std::string& label, const Json& open) {
    // Reports the pushed document back as the page's current one, using the same name and token,
    // which confirms it.
    return text_of(
        headless::call(a(), label, "shell_doc_state",
                       {{"hasDoc", true}, {"name", open["name"]}, {"token", open["token"]}}));
  }
  // The bytes of a document as its window's page fetches them.
  std::string fetch(const std::string& label, const Json& id) {
    Answer answer = headless::call(a(), label, "shell_open_bytes", {{"id", id}});
    // Errors and other non-byte answers come back as their text, such as "rejected:none".
    if (!std::holds_alternative<SealedBytes>(answer)) return text_of(answer);
    auto mapped = std::get<SealedBytes>(answer).map();
    if (!mapped) return "(not mapped)";
    return std::string(reinterpret_cast<const char*>(mapped->data), mapped->size);
  }
  Answer save(const std::string& name, Bytes body, Headers headers,
              const std::string& label = "main") {
    return headless::call_with_body(a(), label, name, std::move(body), std::move(headers));
  }

  fs::path docs;
};

std::string answer_text(const Answer& answer) { return text_of(answer); }

// While it lives, the calling thread looks at files as a user who owns none
// of them: a file of mode 0 cannot be opened then, not even under root, whose
// rights over files go with its file-system user id.
class ThreadAsAnotherUser {
 public:
  ThreadAsAnotherUser() {
    // Without root, a mode 0 file already cannot be opened, so nothing needs to change.
    if (!root_) return;
    ::setfsuid(kNobody);
    // setfsuid returns the id in effect before the call, and -1 changes nothing, so this reads
    // back that the switch took place.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(kNobody));
  }
  ~ThreadAsAnotherUser() {
    if (root_) ::setfsuid(0);
  }

 private:
  static constexpr uid_t kNobody = 65534;
  const bool root_ = ::geteuid() == 0;
};

// Whether the thread waits in an open(2).
bool in_open(pid_t thread) {
  // The first field of this file is the number of the system call the thread is blocked in.
  std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return call >> number && number == SYS_openat;
}

// Points `link` at `a` and at `b` in turn, each time atomically, until it goes.
class LinkFlipper {
 public:
  // The new link is made at link.next and renamed over link, so link always exists and names one
  // of the two files.
  LinkFlipper(fs::path link, fs::path a, fs::path b)
      : thread_([this, link, a, b] {
          const fs::path next = link.string() + ".next";
          // The first target is b, since to_a starts false.
          for (bool to_a = false; !stop_; to_a = !to_a) {
            ::symlink((to_a ? a : b).c_str(), next.c_str());
            ::rename(next.c_str(), link.c_str());
          }
        }) {}
  ~LinkFlipper() {
    // The flag stops the loop, and join waits for the flip in progress to finish.
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(Documents, AnOpenedDocumentReachesItsPageOnceWithATitle) {
  const fs::path path = doc("보고서.hwp", "hwp bytes");
  // The counts are opened, brought forward and failed, in that order, as the failure and focus
  // cases below show.
  EXPECT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  auto opens = pushed_opens("main");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["name"], "보고서.hwp");
  // The first document gets id 1.
  EXPECT_EQ(opens[0]["id"], 1);
  EXPECT_TRUE(is_file_token(opens[0]["token"].get<std::string>()));
  // The window title is the document name, then " - ", then the application name.
  EXPECT_EQ(headless::window(a(), "main")->title, "보고서.hwp - 오스트렐 오피스");

  // The bytes go to this window's page once; another window gets "none" and
  // leaves them where they are.
  ASSERT_TRUE(create_document_window(core()));
  headless::load_page(a(), "w1", kAppPage);
  // A fetch from w1 finds nothing and leaves the bytes for main.
  EXPECT_EQ(text_of(headless::call(a(), "w1", "shell_open_bytes", {{"id", 1}})), "rejected:none");
  Answer bytes = headless::call(a(), "main", "shell_open_bytes", {{"id", 1}});
  ASSERT_TRUE(std::holds_alternative<SealedBytes>(bytes));
  auto mapped = std::get<SealedBytes>(bytes).map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->data), mapped->size), "hwp bytes");
  // The bytes are handed over once; a second fetch finds nothing.
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_open_bytes", {{"id", 1}})), "rejected:none");
}

TEST_F(Documents, OneFileNamedSeveralWaysOpensOnce) {
  const fs::path path = doc("Report.docx");
  fs::create_symlink(path, docs / "link.docx");
  fs::create_hard_link(path, docs / "hard.docx");
  // A symlink, a hard link and a path with "." all name one file, so it opens once.
  EXPECT_EQ(open({path, docs / "hard.docx", docs / "link.docx", docs / "." / "Report.docx"}),
            (OpenOutcome{1, 0, 0}));
  EXPECT_EQ(shell().documents.lock()->size(), 1u);
  // Open again while its page has not confirmed it: the window comes forward.
  EXPECT_EQ(open({docs / "link.docx"}), (OpenOutcome{0, 1, 0}));
}

TEST_F(Documents, PathsAreOneFileWhenTheyNameOneFileNow) {
  // Names that differ only in letter case are two files.
  const fs::path upper = doc("Report.pdf", "upper"), lower = doc("report.pdf", "lower");
  // The two names differ only in letter case, so they are two documents: main takes one and w1 the
  // other.
  ASSERT_EQ(open({upper, lower}), (OpenOutcome{2, 0, 0}));
  ASSERT_EQ(headless::labels(a()), (std::vector<std::string>{"main", "w1"}));
  headless::load_page(a(), "w1", kAppPage);
  ASSERT_EQ(pushed_opens("main").size(), 1u);
  ASSERT_EQ(pushed_opens("w1").size(), 1u);
  EXPECT_EQ(pushed_opens("main")[0]["name"], "Report.pdf");
  EXPECT_EQ(pushed_opens("w1")[0]["name"], "report.pdf");

  // A hard link names the file open in main, sent or confirmed.
  const Json sent = pushed_opens("main")[0];
  fs::create_hard_link(upper, docs / "hard.pdf");
  // The hard link names main's pending document, so main comes forward instead of a new window
  // opening.
  EXPECT_EQ(open({docs / "hard.pdf"}), (OpenOutcome{0, 1, 0}));
  EXPECT_TRUE(headless::window(a(), "main")->focused);
  confirm("main", sent);
  ASSERT_EQ(open({lower}), (OpenOutcome{0, 1, 0}));  // w1 to the front
  // The file is recognised after confirmation too, and main comes forward again.
  EXPECT_EQ(open({docs / "hard.pdf"}), (OpenOutcome{0, 1, 0}));
  EXPECT_TRUE(headless::window(a(), "main")->focused);

  // A save gives the path a new file: the path still names the open
  // document, the hard link now names the old file, a document of its own.
  EXPECT_EQ(answer_text(save("shell_save_file", {'s'},
                             {{"x-token", sent["token"]}, {"x-name", "Report.pdf"}})),
            R"(json:{"name":"Report.pdf","ok":true})");
  // After the save, lower still brings w1 forward, and upper, now a new file at the same path,
  // still brings main forward.
  ASSERT_EQ(open({lower}), (OpenOutcome{0, 1, 0}));
  EXPECT_EQ(open({upper}), (OpenOutcome{0, 1, 0}));
  EXPECT_TRUE(headless::window(a(), "main")->focused);
  // hard.pdf still names the old file, which no window holds, so it opens as a new document in w2.
  EXPECT_EQ(open({docs / "hard.pdf"}), (OpenOutcome{1, 0, 0}));
  EXPECT_EQ(headless::labels(a()), (std::vector<std::string>{"main", "w1", "w2"}));
}

TEST_F(Documents, APendingOpenCountsForFifteenSeconds) {
  const fs::path path = doc("a.pdf");
  ASSERT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  // At 14999 ms the pending open still counts, so main comes forward.
  headless::advance_clock(a(), 14999ms);
  EXPECT_EQ(open({path}), (OpenOutcome{0, 1, 0}));
  // At 15000 ms it no longer counts: the file opens again, and main takes it, with no new window.
  headless::advance_clock(a(), 1ms);
  EXPECT_EQ(open({path}), (OpenOutcome{1, 0, 0}));  // stale: opened again, into main
  EXPECT_EQ(headless::labels(a()), std::vector<std::string>{"main"});
}

TEST_F(Documents, AConfirmedDocumentIsRecognisedAfterAnyTime) {
  const fs::path path = doc("a.xlsx");
  ASSERT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  EXPECT_EQ(confirm("main", pushed_opens("main")[0]), "json:null");
  headless::advance_clock(a(), 1h);
  // With the file gone, the open still succeeds, since a confirmed window is found before the file
  // is read.
  fs::remove(path);  // not read again: the window is found first
  EXPECT_EQ(open({path}), (OpenOutcome{0, 1, 0}));
  // A second document goes to a new window, since main shows one.
  EXPECT_EQ(open({doc("b.xlsx")}), (OpenOutcome{1, 0, 0}));
  EXPECT_EQ(headless::labels(a()), (std::vector<std::string>{"main", "w1"}));
}

TEST_F(Documents, TheFirstReusableWindowInByteOrderTakesTheDocument) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(create_document_window(core()));
  for (const std::string& label : headless::labels(a())) {
    // Ten windows are made and all but w10 and w2 are destroyed, main included.
    if (label != "w10" && label != "w2") headless::destroy_window(a(), label);
  }
  ASSERT_EQ(headless::labels(a()), (std::vector<std::string>{"w10", "w2"}));
  ASSERT_EQ(open({doc("a.odt")}), (OpenOutcome{1, 0, 0}));
  // "w10" sorts before "w2" in byte order, so w10 takes the document.
  EXPECT_EQ(shell().documents.lock()->begin()->second.label, "w10");
  // A target that may take it wins.
  ASSERT_EQ(open({doc("b.odt")}, "w2"), (OpenOutcome{1, 0, 0}));
  EXPECT_EQ(shell().documents.lock()->rbegin()->second.label, "w2");
}

TEST_F(Documents, FailuresAreCountedAndShownInOneBox) {
  ::mkfifo((docs / "pipe.docx").c_str(), 0600);
  // The seven paths are: empty, relative, an unsupported extension, missing, a FIFO, a directory
  // and a path with an inner NUL (12 bytes in all).
  fs::create_directory(docs / "folder.pdf");
  const std::vector<std::string> paths = {
      "",
      "relative.hwp",
      (docs / "notes.txt").string(),
      (docs / "missing.hwp").string(),
      (docs / "pipe.docx").string(),  // a FIFO never holds the open thread up
      (docs / "folder.pdf").string(),
      std::string("/tmp/a\0b.hwp", 12),  // a NUL would end the path at the file system
  };
  // Every path fails, no window opens, and one alert reports them together.
  EXPECT_EQ(open_paths(core(), paths, std::nullopt, false), (OpenOutcome{0, 0, 7}));
  auto box = alert();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "오스트렐 오피스");
  EXPECT_EQ(box->message, "파일을 열 수 없습니다.\n");
  EXPECT_EQ(box->level, AlertLevel::warning);
  EXPECT_EQ(headless::labels(a()), std::vector<std::string>{"main"});
}

TEST_F(Documents, OnlyFilesUpToOneGibibyteOpen) {
  const fs::path large = docs / "large.pdf";
  { std::ofstream(large.c_str()); }
  // A sparse file exactly at the limit takes no disk space and still opens.
  fs::resize_file(large, kLargestDocument);  // sparse
  EXPECT_EQ(open({large}), (OpenOutcome{1, 0, 0}));
  // All the bytes were read: the stored size equals the limit.
  EXPECT_EQ(shell().documents.lock()->begin()->second.bytes.size(), kLargestDocument);
  shell().documents.lock()->clear();

  const fs::path larger = docs / "larger.pdf";
  { std::ofstream(larger.c_str()); }
  fs::resize_file(larger, kLargestDocument + 1);
  // With one file over the limit and one missing, the box carries the size message.
  EXPECT_EQ(
      open_paths(core(), {larger.string(), (docs / "missing.pdf").string()}, std::nullopt, false),
      (OpenOutcome{0, 0, 2}));
  auto box = alert();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->message, "파일이 너무 커서 열 수 없습니다.\n1GB 이하의 파일만 열 수 있습니다.");
}

TEST_F(Documents, AFileTooLargeIsToldSoEvenWhenItCannotBeRead) {
  const fs::path larger = docs / "larger.pdf";
  { std::ofstream(larger.c_str()); }
  fs::resize_file(larger, kLargestDocument + 1);  // sparse
  // Mode 0 denies the read once the thread runs as another user.
  ASSERT_EQ(::chmod(larger.c_str(), 0), 0);
  {
    ThreadAsAnotherUser unprivileged;
    ASSERT_EQ(::open(larger.c_str(), O_RDONLY | O_CLOEXEC), -1);
    // The open fails, yet the message below is the size message, so the size alone decides it
    // here.
    EXPECT_EQ(open_paths(core(), {larger.string()}, std::nullopt, false), (OpenOutcome{0, 0, 1}));
  }
  auto box = alert();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->message, "파일이 너무 커서 열 수 없습니다.\n1GB 이하의 파일만 열 수 있습니다.");
}

TEST_F(Documents, AFifoIsRefusedAndItsWaitingWriterKeepsWaiting) {
  const fs::path fifo = docs / "pipe.hwp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> writer_id = 0;
  std::atomic<bool> released = false;
  // The writer blocks in open until some reader opens the FIFO.
  std::thread writer([&] {
    writer_id = ::gettid();
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // until a reader comes
    released = true;
    if (fd >= 0) ::close(fd);  // having written nothing
  });
  // The test acts only once the writer is seen blocked in openat.
  const bool waiting = eventually([&] { return writer_id != 0 && in_open(writer_id); });
  OpenOutcome outcome;
  if (waiting) {
    outcome = open({fifo});
    std::this_thread::sleep_for(100ms);  // time to come out of its open, were it let go
  }
  // Had the app opened the FIFO to read it, the writer would have come out of its open by now.
  const bool released_by_open = released;
  // A reader of the test's own lets it go.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The writer is always released and joined before any assertion can return.
  writer.join();
  ASSERT_TRUE(waiting) << "the writer never waited in its open";
  EXPECT_EQ(outcome, (OpenOutcome{0, 0, 1}));
  EXPECT_FALSE(released_by_open);
}

// While `link` flips between two files, each open takes the bytes of one of
// them and a save through its token writes that very file.
TEST_F(Documents, WhileALinkFlipsASaveWritesTheFileWhoseBytesThePageGot) {
  const fs::path one = docs / "one.hwp", two = docs / "two.hwp", link = docs / "link.hwp";
  fs::create_symlink(one, link);
  // The two ways a window gets a document: the open routine and a single pick.
  const std::function<Json()> routes[] = {
      [&] {
        // Moving the clock on 15 s lets the earlier pending open lapse, so main takes the link's
        // file again.
        headless::advance_clock(a(), 15s);  // the window may take a document again
        EXPECT_EQ(open({link}), (OpenOutcome{1, 0, 0}));
        return pushed_opens("main").back();
      },
      [&] {
        headless::answer_dialog(a(), {link});
        // A single pick answers with the document's id and token directly.
        return std::get<Json>(headless::call(a(), "main", "shell_pick_file"));
      },
  };
  LinkFlipper flipper(link, one, two);
  int round = 0;
  for (const auto& route : routes) {
    // Each route runs 48 rounds, 96 in all, and both files are reset at the start of each round.
    for (int i = 0; i < 48; ++i, ++round) {
      spit(one, "one");
      spit(two, "two");
      const Json opened = route();
      const std::string got = fetch("main", opened["id"]);
      ASSERT_TRUE(got == "one" || got == "two") << got;
      // Whichever bytes the page got decide which file the save must write and which must stay
      // untouched.
      const fs::path written = got == "one" ? one : two, other = got == "one" ? two : one;
      // The answer names the real file, not the link or x-name.
      const Json saved = {{"ok", true}, {"name", written.filename().string()}};
      EXPECT_EQ(answer_text(save("shell_save_file", {'s'},
                                 {{"x-token", opened["token"]}, {"x-name", "x.hwp"}})),
                "json:" + saved.dump())
          << "round " << round;
      EXPECT_EQ(slurp(written), "s") << "round " << round;
      EXPECT_EQ(slurp(other), other.stem().string()) << "round " << round;
    }
  }
}

TEST_F(Documents, AWindowStillLoadingQueuesItsDocument) {
  ASSERT_TRUE(create_document_window(core()));
  // main counts as showing a document, so w1 takes the new one.
  shell().windows.lock()->at("main").has_document = true;
  ASSERT_EQ(open({doc("a.pptx")}), (OpenOutcome{1, 0, 0}));
  // w1 has not loaded yet, so nothing is pushed, though its title is already set.
  EXPECT_TRUE(pushed_opens("w1").empty());
  EXPECT_EQ(headless::window(a(), "w1")->title, "a.pptx - 오스트렐 오피스");
  headless::load_page(a(), "w1", kAppPage);
  // Loading the page delivers the queued document once.
  EXPECT_EQ(pushed_opens("w1").size(), 1u);
}

TEST_F(Documents, TheDocumentStateTitlesTheWindow) {
  auto state = [&](bool has, const std::string& name, const Json& token) {
    return headless::call(a(), "main", "shell_doc_state",
                          {{"hasDoc", has}, {"name", name}, {"token", token}});
  };
  // A 250-character name is cut to 200 characters before the suffix.
  state(true, std::string(150, 'a') + std::string(100, 'b'), nullptr);
  EXPECT_EQ(headless::window(a(), "main")->title,
            std::string(150, 'a') + std::string(50, 'b') + " - 오스트렐 오피스");
  // A 31-digit or upper-case token is no token.
  for (const char* token :
       {"0123456789abcdef0123456789abcde", "0123456789ABCDEF0123456789ABCDEF"}) {
    // A token must be 32 lowercase hex digits: both of these are refused and leave doc_token
    // empty.
    state(true, "x", token);
    EXPECT_FALSE(shell().windows.lock()->at("main").doc_token) << token;
  }
  state(false, "", nullptr);
  EXPECT_EQ(headless::window(a(), "main")->title, "오스트렐 오피스");
  // While a document is on its way, "no document" leaves its title alone.
  ASSERT_EQ(open({doc("b.hwpx")}), (OpenOutcome{1, 0, 0}));
  // A pending open keeps its title despite a "no document" report.
  state(false, "", nullptr);
  EXPECT_EQ(headless::window(a(), "main")->title, "b.hwpx - 오스트렐 오피스");
}

TEST_F(Documents, ASaveRewritesTheFileItsTokenStandsFor) {
  const fs::path path = doc("report.hwp", "old");
  ::chmod(path.c_str(), 0640);
  fs::create_symlink(path, docs / "link.hwp");
  // The document is opened through the link, and its token stands for the file the link points to.
  ASSERT_EQ(open({docs / "link.hwp"}), (OpenOutcome{1, 0, 0}));
  const std::string token = pushed_opens("main")[0]["token"];
  ASSERT_TRUE(create_document_window(core()));
  headless::load_page(a(), "w1", kAppPage);

  struct Case {
    std::string label;
    std::string token;
    std::string name;
    Bytes body;
    std::string answer;
  };
  const Bytes some = {'n', 'e', 'w'};
  // Each case is refused for one reason: a token from another window or an unknown token, an empty
  // body, or a name whose extension is missing or different. A name is decoded, its folder is
  // dropped and its extension's case is ignored.
  const Case cases[] = {
      {"w1", token, "report.hwp", some, R"({"ok":false,"reason":"unknown-token"})"},
      {"main", "", "report.hwp", some, R"({"ok":false,"reason":"unknown-token"})"},
      {"main", "ABC", "report.hwp", {}, R"({"ok":false,"reason":"unknown-token"})"},
      {"main", token, "report.hwp", {}, R"({"ok":false,"reason":"empty"})"},
      {"main", token, "report", some, R"({"ok":false,"reason":"ext-mismatch"})"},
      {"main", token, "report.docx", some, R"({"ok":false,"reason":"ext-mismatch"})"},
      {"main", token, "folder%5CReport.HWP", some, R"({"ok":true,"name":"report.hwp"})"},
  };
  for (const auto& c : cases) {
    auto answer =
        save("shell_save_file", c.body, {{"x-token", c.token}, {"x-name", c.name}}, c.label);
    // Both sides are parsed and dumped, so key order does not matter.
    EXPECT_EQ(answer_text(answer), "json:" + parse_json(c.answer)->dump()) << c.name;
  }
  EXPECT_EQ(slurp(path), "new");  // through the link, to the file it points to
  EXPECT_TRUE(fs::is_symlink(docs / "link.hwp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The rewrite keeps the file's mode bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  for (const auto& entry : fs::directory_iterator(docs)) {
    // No temporary file is left behind.
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // A JSON argument object is not a body.
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_save_file", {{"x", 1}})),
            R"(json:{"ok":false,"reason":"bridge"})");
}

TEST_F(Documents, ASaveWithoutWritePermissionOrFolderFails) {
  const fs::path path = doc("locked.hwp", "kept");
  ASSERT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  const std::string token = pushed_opens("main")[0]["token"];
  ::chmod(path.c_str(), 0444);
  // With write permission removed, the error name comes back and the file keeps its bytes.
  EXPECT_EQ(answer_text(save("shell_save_file", {'x'}, {{"x-token", token}, {"x-name", "a.hwp"}})),
            R"(json:{"ok":false,"reason":"EACCES"})");
  EXPECT_EQ(slurp(path), "kept");
  fs::remove_all(docs);
  // With the folder gone, the save fails with ENOENT.
  EXPECT_EQ(answer_text(save("shell_save_file", {'x'}, {{"x-token", token}, {"x-name", "a.hwp"}})),
            R"(json:{"ok":false,"reason":"ENOENT"})");
}

TEST_F(Documents, AWriteThatFailsHalfWayLeavesTheOriginal) {
  const fs::path path = doc("big.docx", "original");
  ASSERT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  // The 1 MiB body is larger than the 4096-byte file size limit the child runs under.
  CommandRequest request{
      "shell_save_file",
      RawBody{SharedBytes::from(Bytes(1 << 20, 'x')),
              {{"x-token", pushed_opens("main")[0]["token"]}, {"x-name", "big.docx"}}},
      "main",
      {}};
  // The write fails partway, and the original bytes survive.
  EXPECT_TRUE(in_child_with_file_size_limit(
      4096, [&] { return save_document(core(), request) == save_failure("write-failed"); }));
  EXPECT_EQ(slurp(path), "original");
  for (const auto& entry : fs::directory_iterator(docs)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// 83 Korean characters and "12.hwp": 255 bytes, the longest name there is.
TEST_F(Documents, TheLongestKoreanNameOpensAndSaves) {
  std::string name;
  // Each "보" takes three bytes in UTF-8: 83 × 3 = 249, plus 6 for "12.hwp".
  for (int i = 0; i < 83; ++i) name += "보";
  name += "12.hwp";
  ASSERT_EQ(name.size(), 255u);
  const fs::path path = doc(name, "old");
  ASSERT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  const std::string token = pushed_opens("main")[0]["token"];
  const Json saved = {{"ok", true}, {"name", name}};
  // The x-name differs, but the answer names the real file.
  EXPECT_EQ(answer_text(save("shell_save_file", {'n', 'e', 'w'},
                             {{"x-token", token}, {"x-name", "report.hwp"}})),
            "json:" + saved.dump());
  EXPECT_EQ(slurp(path), "new");
  // The folder holds only the document: no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(docs), fs::directory_iterator()), 1);
}

TEST_F(Documents, SaveAsProposesANameAndKeepsOrIssuesTheToken) {
  const fs::path path = doc("old.hwp", "old");
  ASSERT_EQ(open({path}), (OpenOutcome{1, 0, 0}));
  const std::string token = pushed_opens("main")[0]["token"];

  headless::answer_dialog(a(), {});  // dismissed
  // The name is decoded to "a/b:c?.hwp", only the last part after "/" is kept, and ':' and '?'
  // become '_'.
  EXPECT_EQ(answer_text(save("shell_save_as", {'x'}, {{"x-name", "a%2Fb%3Ac%3F.hwp"}})),
            R"(json:{"ok":false,"reason":"cancelled"})");
  auto shown = headless::dialogs(a()).back();
  EXPECT_EQ(shown.kind, "save");
  EXPECT_EQ(shown.options.title, "다른 이름으로 저장");
  EXPECT_EQ(shown.options.file_name, "b_c_.hwp");
  ASSERT_EQ(shown.options.filters.size(), 1u);
  EXPECT_EQ(shown.options.filters[0].name, "HWP");
  EXPECT_EQ(shown.options.filters[0].extensions, std::vector<std::string>{"hwp"});
  // Without a token, the panel starts in the documents folder.
  EXPECT_EQ(shown.options.start_folder, documents_dir(a()).value_or("."));

  // With its token the window's file moves to the new name.
  headless::answer_dialog(a(), {docs / "new.hwp"});
  // With a token and an empty name, the panel proposes "document" in the file's folder, without a
  // filter, and the token moves to the new file.
  EXPECT_EQ(answer_text(save("shell_save_as", {'n'}, {{"x-token", token}, {"x-name", ""}})),
            R"(json:{"name":"new.hwp","ok":true,"token":")" + token + R"("})");
  EXPECT_EQ(headless::dialogs(a()).back().options.file_name, "document");
  EXPECT_EQ(headless::dialogs(a()).back().options.start_folder, docs);
  EXPECT_TRUE(headless::dialogs(a()).back().options.filters.empty());
  EXPECT_EQ(answer_text(save("shell_save_file", {'m'}, {{"x-token", token}, {"x-name", "n.hwp"}})),
            R"(json:{"name":"new.hwp","ok":true})");
  EXPECT_EQ(slurp(docs / "new.hwp"), "m");
  // The old file is not touched once the token has moved.
  EXPECT_EQ(slurp(path), "old");

  // A copy onto an existing file leaves it alone; a copy elsewhere keeps the token.
  headless::answer_dialog(a(), {path});
  // With x-copy-only, an existing target is refused.
  EXPECT_EQ(answer_text(save("shell_save_as", {'c'},
                             {{"x-token", token}, {"x-name", "x.hwp"}, {"x-copy-only", "1"}})),
            R"(json:{"ok":false,"reason":"already-exists"})");
  EXPECT_EQ(slurp(path), "old");
  headless::answer_dialog(a(), {docs / "copy.hwp"});
  EXPECT_EQ(answer_text(save("shell_save_as", {'c'},
                             {{"x-token", token}, {"x-name", "x.hwp"}, {"x-copy-only", "1"}})),
            R"(json:{"name":"copy.hwp","ok":true})");
  EXPECT_EQ(slurp(docs / "copy.hwp"), "c");
  // A copy leaves the token with new.hwp.
  EXPECT_EQ(path_for_token(*window_token_map(shell(), "main"), token), docs / "new.hwp");
}

// Names that no file can have are proposed as "document", as downloads are.
TEST_F(Documents, SaveAsProposesOnlyANameAFileCanHave) {
  const struct {
    const char* x_name;
    const char* proposed;
    const char* filter;
  } cases[] = {
      {"..", "document", ""},    {".", "document", ""},       {"a/..", "document", ""},
      {"a%2F..", "document", ""}, {"a%5C.", "document", ""},   {"...", "...", ""},
      {"..hwp", "..hwp", "HWP"},  {"a/..b.pdf", "..b.pdf", "PDF"},
  };
  for (const auto& c : cases) {
    headless::answer_dialog(a(), {});
    save("shell_save_as", {'x'}, {{"x-name", c.x_name}});
    const auto shown = headless::dialogs(a()).back().options;
    EXPECT_EQ(shown.file_name, c.proposed) << c.x_name;
    EXPECT_EQ(shown.filters.empty() ? "" : shown.filters[0].name, c.filter) << c.x_name;
  }
}

TEST_F(Documents, ANameOfTwoHundredCharactersIsCutToOneHundredSixty) {
  headless::answer_dialog(a(), {});
  save("shell_save_as", {'x'}, {{"x-name", std::string(196, 'a') + ".hwp"}});
  // 196 letters plus ".hwp" make 200 characters; the name is cut to 160, which drops the extension
  // and with it the filter.
  EXPECT_EQ(headless::dialogs(a()).back().options.file_name, std::string(160, 'a'));
  EXPECT_TRUE(headless::dialogs(a()).back().options.filters.empty());
}

TEST_F(Documents, PicksAnswerWhatHappened) {
  const fs::path one = doc("one.docx"), two = doc("two.docx"), three = doc("three.docx");
  const fs::path text = doc("notes.txt");

  headless::answer_dialog(a(), {one});
  auto picked = headless::call(a(), "main", "shell_pick_file");
  Json answer = std::get<Json>(picked);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["name"], "one.docx");
  // A single pick gives the page a token for the picked file.
  EXPECT_EQ(path_for_token(*window_token_map(shell(), "main"), answer["token"].get<std::string>()),
            one);
  EXPECT_TRUE(pushed_opens("main").empty());  // the page fetches it itself

  headless::answer_dialog(a(), {text});
  // A single pick of an unsupported type is refused.
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_pick_file")),
            R"(json:{"ok":false,"reason":"unsupported"})");
  headless::answer_dialog(a(), {});
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_pick_files")),
            R"(json:{"ok":false,"reason":"cancelled"})");

  // Three documents, one of them open in another window already.
  ASSERT_TRUE(create_document_window(core()));
  ASSERT_EQ(open({two}, "w1"), (OpenOutcome{1, 0, 0}));
  // two is already open in w1, so it counts as brought forward; one and three open; notes.txt
  // counts in none of the three.
  headless::answer_dialog(a(), {one, two, text, three});
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_pick_files")),
            R"(json:{"failed":0,"focused":1,"ok":true,"opened":2,"reason":""})");
  headless::answer_dialog(a(), {docs / "gone.pdf"});
  // A missing file counts as failed, with the reason "unreadable".
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_pick_files")),
            R"(json:{"failed":1,"focused":0,"ok":false,"opened":0,"reason":"unreadable"})");
  // Picks never show the failure alert.
  for (const auto& record : headless::dialogs(a())) EXPECT_NE(record.kind, "alert");
}

TEST_F(Documents, AForeignPageGetsTheSenderAnswersAndNoPanel) {
  // A blob page of the app's scheme passes the gate but fails the sender check.
  headless::set_page_url(a(), "main", "blob:ostrel://localhost/x");
  for (const char* command : {"shell_pick_file", "shell_pick_files"}) {
    EXPECT_EQ(text_of(headless::call(a(), "main", command)),
              R"(json:{"ok":false,"reason":"sender"})");
  }
  EXPECT_EQ(text_of(save("shell_save_file", {'x'}, {})), R"(json:{"ok":false,"reason":"sender"})");
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_open_bytes", {{"id", 1}})),
            "rejected:origin");
  // No panel was opened for any of these calls.
  EXPECT_TRUE(headless::dialogs(a()).empty());
}

TEST(DocumentPaths, FromOpenRequestUrls) {
  // Only file URLs with an empty or localhost host and a supported extension become paths,
  // percent-decoded.
  EXPECT_EQ(opened_document_paths({"file:///home/u/%EB%B3%B4%EA%B3%A0.hwp",
                                   "file://localhost/tmp/a%20b.PDF", "file://other/x.hwp",
                                   "mailto:x.hwp", "file:///tmp/notes.txt", "https://h/y.docx"}),
            (std::vector<std::string>{"/home/u/보고.hwp", "/tmp/a b.PDF"}));
}

TEST(CanonicalPath, AbsoluteFormOfAMissingFile) {
  const std::string cwd = fs::current_path().string();
  // A missing relative path is made absolute: "." parts and doubled slashes go, and ".." stays as
  // written.
  EXPECT_EQ(canonical_path("no-such/./b//c"), cwd + "/no-such/b/c");
  EXPECT_EQ(canonical_path("no-such/../b"), cwd + "/no-such/../b");
  // A leading double slash is kept as it is, while three slashes fold to one.
  EXPECT_EQ(canonical_path("//no-such/x/"), "//no-such/x/");
  EXPECT_EQ(canonical_path("///no-such"), "/no-such");
  // An empty path stays empty.
  EXPECT_EQ(canonical_path(""), "");
}

}  // namespace
}  // namespace oz::test

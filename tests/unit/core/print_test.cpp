/*
 * Exercises the shell_print page command against the headless shell, with the app page loaded into
 * "main" before each test. print() calls the command and returns the JSON text the page receives.
 * print_later() routes that answer through a promise, so a test can see that the reply waits for a
 * held dialog. print_dialogs() counts the recorded dialogs of kind "print", so a test can check
 * whether a dialog opened at all.
 */
#include <future>

#include "fixture.h"
#include "lib/windows.h"

namespace oz::test {
namespace {

using namespace std::chrono_literals;

// The page each window loads. The foreign-origin test moves the URL away from it to show that
// printing is refused by origin.
constexpr const char* kAppPage = "ostrel://localhost/index.html";
constexpr const char* kPrinted = R"(json:{"ok":true,"reason":""})";
constexpr const char* kCancelled = R"(json:{"ok":false,"reason":"cancelled"})";

class Print : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    start();
    headless::load_page(a(), "main", kAppPage);
  }
  std::string print(const std::string& label = "main") {
    return text_of(headless::call(a(), label, "shell_print"));
  }
  std::size_t print_dialogs() {
    std::size_t count = 0;
    for (const auto& dialog : headless::dialogs(a())) count += dialog.kind == "print";
    return count;
  }
  // Starts a print whose answer arrives later.
  std::future<std::string> print_later(const std::string& label = "main") {
    // Shared ownership keeps the promise alive inside the responder, which can run after this
    // function has returned the future.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    headless::call_async(a(), {"shell_print", Json::object(), label,
                               Responder([answer](Answer a) { answer->set_value(text_of(a)); })});
    return future;
  }
};

TEST_F(Print, AnswersWhatTheDialogDid) {
  // Queued answers are used in order: the first print gets true and the second false. The third
  // finds none left, which the test calls dismissed, and it also reads as cancelled.
  headless::answer_print(a(), true);
  headless::answer_print(a(), false);
  EXPECT_EQ(print(), kPrinted);
  EXPECT_EQ(print(), kCancelled);
  EXPECT_EQ(print(), kCancelled);  // dismissed
  ASSERT_EQ(print_dialogs(), 3u);
  EXPECT_EQ(headless::dialogs(a()).back().options.parent, "main");
}

TEST_F(Print, AForeignPageStartsNoPrint) {
  headless::answer_print(a(), true);
  headless::set_page_url(a(), "main", "about:blank");
  EXPECT_EQ(print(), R"(json:{"ok":false,"reason":"origin"})");
  EXPECT_EQ(print_dialogs(), 0u);
}

// The answer waits for the dialog, and the shell goes on answering meanwhile.
TEST_F(Print, TheAnswerComesWhenTheDialogClosed) {
  // Held dialogs stay open until finish_print, so the reply cannot arrive before the test closes
  // the dialog.
  headless::hold_print_dialogs(a());
  auto answer = print_later();
  ASSERT_TRUE(eventually([&] { return headless::open_print_dialogs(a()) == 1; }));
  // A timeout shows the reply is still pending. The version call that follows shows that other
  // commands are answered meanwhile.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(text_of(headless::call(a(), "main", "shell_app_version")), "json:\"0.4.7\"");
  EXPECT_TRUE(headless::finish_print(a(), "main", true));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), kPrinted);
}

TEST_F(Print, AWindowThatGoesDuringPrintingCancelsIt) {
  headless::hold_print_dialogs(a());
  const std::string w1 = create_document_window(core()).value_or("");
  headless::load_page(a(), w1, kAppPage);
  auto answer = print_later(w1);
  ASSERT_TRUE(eventually([&] { return headless::open_print_dialogs(a()) == 1; }));
  headless::destroy_window(a(), w1);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), kCancelled);
  // Once its window is destroyed, the dialog can no longer be finished, so finish_print reports
  // false.
  EXPECT_FALSE(headless::finish_print(a(), w1, true));
}

}  // namespace
}  // namespace oz::test

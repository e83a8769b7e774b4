/*
 * Checks the application context from the shared fixture against the project's packaged settings:
 * identity, version, assets, updater configuration, the permission table and its grants.
 * command_granted is tested by command name, window label and whether the page is local.
 * label_matches is tested with glob patterns in which "*" matches any run of characters, the empty
 * run included.
 */
#include "fixture.h"

namespace oz::test {
namespace {

// The expected numbers (version 0.4.7, 34 permissions, 17 grants, an empty endpoint list) mirror
// the packaged settings, so a change to those settings has to be repeated here.
TEST(AppContext, IdentityAndManifest) {
  const AppContext& c = context();
  EXPECT_EQ(c.product_name, "OstrelZorada");
  EXPECT_EQ(c.version_text, "0.4.7");
  EXPECT_EQ(std::tie(c.version.major, c.version.minor, c.version.patch),
            std::make_tuple(0u, 4u, 7u));
  EXPECT_EQ(c.authors, std::vector<std::string>{"Ostrel"});
  EXPECT_EQ(c.description.rfind("오스트렐 오피스 데스크톱", 0), 0u);
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
  EXPECT_NE(c.assets.at("/index.html").find("<title>오스트렐 오피스</title>"), std::string::npos);
  EXPECT_TRUE(c.config.at("components").at("updater").at("endpoints").empty());
  EXPECT_EQ(c.config.at("components").at("updater").at("pubkey").get<std::string>().size(), 152u);

  ASSERT_EQ(c.permissions.size(), 34u);
  // Sorted by identifier, so front and back are the first and last permission in alphabetical
  // order.
  EXPECT_TRUE(std::is_sorted(c.permissions.begin(), c.permissions.end(),
                             [](auto& x, auto& y) { return x.identifier < y.identifier; }));
  EXPECT_EQ(c.permissions.front().identifier, "allow-shell-app-version");
  EXPECT_EQ(c.permissions.front().allow, std::vector<std::string>{"shell_app_version"});
  EXPECT_EQ(c.permissions.back().identifier, "deny-shell-update-action");
  EXPECT_EQ(c.permissions.back().deny, std::vector<std::string>{"shell_update_action"});
  EXPECT_EQ(c.grants.size(), 17u);
  EXPECT_TRUE(c.denied.empty());
}

TEST(AppContext, Grants) {
  struct Case {
    const char* command;
    const char* label;
    bool local;
    bool granted;
  };
  // "w", "w1" and "w12x" are granted while "x1" and "mainx" are not, which fits a pattern such as
  // w* beside an exact main; "Main" shows that matching is case-sensitive, and a non-local page is
  // refused even as main.
  const Case cases[] = {
      {"shell_print", "main", true, true},
      {"shell_print", "w1", true, true},
      {"shell_print", "w", true, true},
      {"shell_print", "w12x", true, true},
      {"shell_print", "x1", true, false},
      {"shell_print", "mainx", true, false},
      {"shell_print", "Main", true, false},
      {"shell_print", "main", false, false},
      {"plugin:updater|check", "main", true, false},
      {"shell_unknown", "main", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command_granted(context(), c.command, c.label, c.local), c.granted)
        << c.command << " " << c.label << " " << c.local;
}

TEST(AppContext, LabelPatterns) {
  EXPECT_TRUE(label_matches("*", ""));
  // Each "*" may cover several characters: in aXbYbc the second star covers "Yb" so that c ends
  // the text, while a*b fails on aXbY because the text has to end with b.
  EXPECT_TRUE(label_matches("a*b*c", "aXbYbc"));
  EXPECT_FALSE(label_matches("a*b", "aXbY"));
  EXPECT_TRUE(label_matches("main", "main"));
}

}  // namespace
}  // namespace oz::test

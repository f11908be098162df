// The listing of every installed LV2 plug-in (Debian's x42-plugins and lsp-plugins-lv2). Reading
// every plug-in's data takes a few seconds, hence the integration label.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/json_read.hpp"
#include "plugins/audio_unit.hpp"
#include "plugins/commands.hpp"
#include "plugins/lv2_host.hpp"
#include "support/fake_shell.hpp"

namespace morvane::plugins {
namespace {

constexpr const char* kBalanceUri = "http://gareus.org/oss/lv2/balance";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(Lv2Host, ListsInstalledPluginsSortedByVendorAndName) {
  CommandTable table;
  register_commands(table);
  testing::TestContext tc;
  auto out = testing::invoke(table, tc.ctx(), "list_audio_units");
  ASSERT_TRUE(out.ok) << out.text;
  auto list = json::Value::parse(out.text);
  ASSERT_GT(list.size(), 100u);

  std::set<std::string> codes;
  bool balance = false, unhostable_convolver = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    std::string code = e["componentType"].get<std::string>() + ":" +
                       e["componentSubType"].get<std::string>() + ":" +
                       e["manufacturer"].get<std::string>();
    EXPECT_TRUE(codes.insert(code).second) << "two plug-ins share " << code;
    EXPECT_EQ(e["componentSubType"].get<std::string>().size(), 4u);
    EXPECT_TRUE(e["componentType"] == "aufx" || e["componentType"] == "aumf");
    if (i > 0) {
      auto key = [](const json::Value& x) {
        return std::make_pair(lower(x["vendor"].get<std::string>()),
                              lower(x["name"].get<std::string>()));
      };
      EXPECT_LE(key(list[i - 1]), key(e)) << i;
    }
    if (e["name"] == "Stereo Balance Control") {
      balance = true;
      EXPECT_EQ(e["vendor"], "Robin Gareus");
      EXPECT_EQ(code, "aufx:" + four_char_code_text(lv2_subtype_code(kBalanceUri)) + ":Gare");
      EXPECT_EQ(e["hostable"], true);
      EXPECT_EQ(e["canLoadInProcess"], true);
    }
    // The convolvers need the LV2 worker, which this host does not offer.
    if (e["name"] == "LV2 Convolution Stereo") unhostable_convolver = e["hostable"] == false;
  }
  EXPECT_TRUE(balance);
  EXPECT_TRUE(unhostable_convolver);
}

}  // namespace
}  // namespace morvane::plugins

// Every installed LV2 plug-in (Debian's x42-plugins and lsp-plugins-lv2): the listing, and each
// hostable one as an insert. Reading every plug-in's data takes seconds, hence the integration
// label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
      EXPECT_EQ(e["format"], "lv2");
    }
    // The convolvers need the LV2 worker, which this host does not offer.
    if (e["name"] == "LV2 Convolution Stereo") unhostable_convolver = e["hostable"] == false;
  }
  EXPECT_TRUE(balance);
  EXPECT_TRUE(unhostable_convolver);
}

TEST(Lv2Host, EveryHostablePluginRunsAsAnInsert) {
  // Each plug-in the listing offers can be put on a track: it is created, renders chunks of
  // 8192 frames, takes a seek (and the fresh instances after it) and renders on, unbypassed.
  size_t run = 0;
  for (const AudioUnitInfo& u : list_audio_units()) {
    if (!u.hostable) continue;
    SCOPED_TRACE(u.vendor + " / " + u.name);
    auto made = create_audio_unit_insert(
        {u.componentType, u.componentSubType, u.manufacturer, {}}, 48000);
    ASSERT_TRUE(made.ok()) << made.error();
    std::vector<float> block(2 * 20000);
    for (size_t k = 0; k < block.size(); ++k) block[k] = 0.3f * std::sin(0.01f * float(k));
    render_audio_unit_insert(made->get(), block.data(), 20000);
    reset_audio_unit_insert(**made);
    render_audio_unit_insert(made->get(), block.data(), 333);
    maintain_audio_unit_insert(**made);
    reset_audio_unit_insert(**made);
    render_audio_unit_insert(made->get(), block.data(), 8192);
    EXPECT_FALSE((*made)->bypassed);
    for (float v : block) ASSERT_TRUE(std::isfinite(v));
    ++run;
  }
  EXPECT_GT(run, 100u);
}

}  // namespace
}  // namespace morvane::plugins

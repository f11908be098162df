// Host rules through the built-in test components: codes and texts, the AudioUnitSpec record, listing,
// parameters, and the insert life cycle. LV2 plug-ins are left out so results do not depend on
// what is installed (tests/plugins_lv2 covers them).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/json_read.hpp"
#include "plugins/audio_unit.hpp"
#include "plugins/commands.hpp"
#include "plugins/test_components.hpp"
#include "support/fake_shell.hpp"

namespace morvane::plugins {
namespace {

// Checks the Audio Unit host from two sides. Plain tests call the pure helpers directly: code
// parsing, status texts, latency rounding, the spec reader and the input callback. HostTest cases
// go through the command table or drive an insert from creation through parameters, rendering and
// reset to disposal. The test components record what reaches them in one event log outside the
// fixture, and many checks read that log, so SetUp empties it before each case.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listing test expects exactly six entries, so installed LV2 plug-ins must stay out of the
    // search.
    set_lv2_search(false);
    install_test_components();
    // The log outlives a fixture object. Events left by an earlier case in the same process would
    // upset checks such as "one dispose".
    clear_test_unit_events();
    register_commands(table);
  }
  // The search switch is global, so it is turned back on for whatever runs next in this process.
  void TearDown() override { set_lv2_search(true); }
  // Runs a command by name through the table. A refused command comes back with ok false and its
  // message in text. The default argument is an empty object, which is how the missing key case is
  // made.
  testing::Outcome call(const std::string& name, json::Value args = json::Value::object()) {
    return testing::invoke(table, tc.ctx(), name, std::move(args));
  }
  CommandTable table;
  testing::TestContext tc;
};

// Fixes type and manufacturer so that a case varies only the subtype and parameters. The std::map
// sorts its keys as strings, so the order written at the call site is lost.
AudioUnitSpec spec(std::string subtype, std::map<std::string, float> params = {}) {
  return {"aufx", std::move(subtype), "Mvtn", std::move(params)};
}

// Returns copies in log order, so a result is a snapshot: later events or a clear do not change
// it.
std::vector<TestUnitEvent> events_of(const std::string& what) {
  std::vector<TestUnitEvent> out;
  for (auto& e : test_unit_events())
    if (e.what == what) out.push_back(e);
  return out;
}

TEST(FourCharCode, ParsesTextAndHexForms) {
  struct Case {
    const char* text;
    std::optional<uint32_t> code;
    const char* error;
  };
  // The first character is the highest byte: 'a' is 0x61, so "aufx" gives 0x61756678. The 0x
  // prefix decides before the length does, which is why "0x" fails as a bad code and not as a
  // short text. A plus sign after the prefix is accepted, a minus is not, and 0x100000000 needs 33
  // bits.
  const Case cases[] = {
      {"aufx", 0x61756678u, nullptr},
      {"0x61756678", 0x61756678u, nullptr},
      {"0x+1f", 0x1fu, nullptr},
      {"0x12", 0x12u, nullptr},  // four characters beginning with 0x are hexadecimal
      {"0x", std::nullopt, "invalid component code 0x"},
      {"0x-1", std::nullopt, "invalid component code 0x-1"},
      {"0xZZ", std::nullopt, "invalid component code 0xZZ"},
      {"0x100000000", std::nullopt, "invalid component code 0x100000000"},
      {"0x+", std::nullopt, "invalid component code 0x+"},
      {"abc", std::nullopt, "component code must be four ASCII characters: abc"},
      {"abcde", std::nullopt, "component code must be four ASCII characters: abcde"},
      {"a", std::nullopt, "component code must be four ASCII characters: a"},
      {"", std::nullopt, "component code must be four ASCII characters: "},
  };
  for (const auto& c : cases) {
    auto r = parse_four_char_code(c.text);
    if (c.code) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.code) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Codes with an unprintable byte fall back to eight hexadecimal digits. 0x7F is a control
// character, so that code is written in hex although its other bytes are "ABC", while 0x20 is a
// space and stays text.
TEST(FourCharCode, TextFormRoundTrips) {
  EXPECT_EQ(four_char_code_text(0x61756678), "aufx");
  EXPECT_EQ(four_char_code_text(1), "0x00000001");
  EXPECT_EQ(four_char_code_text(0x7F414243), "0x7f414243");
  EXPECT_EQ(four_char_code_text(0x20202020), "    ");
  // The hex fallback has to be readable by the parser too, up to the largest 32-bit value.
  for (uint32_t code : {0x61756678u, 1u, 0xFFFFFFFFu, 0x7F414243u}) {
    auto back = parse_four_char_code(four_char_code_text(code));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, code);
  }
}

TEST(AudioUnitError, FourCharacterAndDecimalStatuses) {
  // The bytes 69 6E 69 74 spell "init" and make 1768843636 in decimal. A status whose bytes are
  // not all printable, such as -10875 or 0, shows the number alone.
  EXPECT_EQ(audio_unit_error("initialize Audio Unit", static_cast<OSStatus>(fourcc("init"))),
            "initialize Audio Unit failed: 'init' (1768843636)");
  EXPECT_EQ(audio_unit_error("instantiate Audio Unit", -10875),
            "instantiate Audio Unit failed: -10875");
  EXPECT_EQ(audio_unit_error("x", 0), "x failed: 0");
}

// The cap is 480000 frames, ten seconds at 48000: 20 s would be 960000 and is cut, 10 s just fits.
// Infinity is not cut to the cap but counts as a bad report and gives 0, like NaN and negative
// values.
TEST(LatencyFrames, RoundsCapsAndRefusesBadReports) {
  EXPECT_EQ(latency_frames(0.5, 48000), 24000u);
  EXPECT_EQ(latency_frames(20, 48000), 480000u);
  EXPECT_EQ(latency_frames(10, 48000), 480000u);
  EXPECT_EQ(latency_frames(std::nan(""), 48000), 0u);
  EXPECT_EQ(latency_frames(-1, 48000), 0u);
  EXPECT_EQ(latency_frames(std::numeric_limits<double>::infinity(), 48000), 0u);
  EXPECT_EQ(latency_frames(0.5 / 48000.0, 48000), 1u);  // half a frame rounds away from zero
}

TEST(AudioUnitSpecReader, ObjectAndArrayForms) {
  // The unknown key "extra" is ignored, not refused.
  auto obj = read_audio_unit_spec(json::Value::parse(
      R"({"componentType":"aufx","componentSubType":"gain","manufacturer":"Mvtn",
          "parameters":{"9":1,"10":2.5,"gain":3},"extra":true})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->component_sub_type, "gain");
  std::vector<std::string> keys;
  for (auto& [k, v] : obj->parameters) keys.push_back(k);
  // Keys sort as text, not as numbers: "10" comes before "9" because '1' is below '9', and letters
  // follow digits.
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "9", "gain"}));

  // In the array form the fourth element, the parameters, may be left out. Two or five elements
  // are refused below.
  auto three = read_audio_unit_spec(json::Value::parse(R"(["aufx","zzzz","Test"])"));
  ASSERT_TRUE(three.ok());
  EXPECT_TRUE(three->parameters.empty());
  auto four = read_audio_unit_spec(json::Value::parse(R"(["aufx","zzzz","Test",{"1":0.5}])"));
  ASSERT_TRUE(four.ok());
  EXPECT_FLOAT_EQ(four->parameters.at("1"), 0.5f);

  struct Bad {
    const char* json;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"componentType":"aufx","componentSubType":"gain"})", "missing field `manufacturer`"},
      {R"({"componentType":1,"componentSubType":"gain","manufacturer":"Mvtn"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"componentType":"aufx","componentSubType":"g","manufacturer":"M","parameters":{"1":"x"}})",
       "invalid type: string \"x\", expected f32"},
      {R"({"componentType":"aufx","componentSubType":"g","manufacturer":"M","parameters":[]})",
       "invalid type: sequence, expected a map"},
      {R"(["aufx","zzzz"])", "invalid length 2, expected struct AudioUnitSpec with 4 elements"},
      {R"(["a","b","c",{},5])", "invalid length 5, expected struct AudioUnitSpec with 4 elements"},
      {R"("aufx")", "invalid type: string \"aufx\", expected struct AudioUnitSpec"},
  };
  for (const auto& b : bad) {
    auto r = read_audio_unit_spec(json::Value::parse(b.json));
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST_F(HostTest, ListsTestComponentsSortedWithVendorsAndFlags) {
  auto out = call("list_audio_units");
  ASSERT_TRUE(out.ok) << out.text;
  auto list = json::Value::parse(out.text);
  ASSERT_EQ(list.size(), 6u);
  // "Async Only" has no vendor in its name: its manufacturer code stands in.
  EXPECT_EQ(list[0]["vendor"], "Morvane Test");
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["vendor"].get<std::string>() + "/" + e["name"].get<std::string>());
  // Order is by vendor, then name. "Morvane Test" sorts before "Mvtn", so "Async Only" comes last
  // despite its initial.
  EXPECT_EQ(names, (std::vector<std::string>{"Morvane Test/Fails", "Morvane Test/Gain",
                                             "Morvane Test/Init Fails", "Morvane Test/Latency",
                                             "Morvane Test/Odd Code", "Mvtn/Async Only"}));
  // Searches the raw text, which also pins the order of the fields and the spelling of the numbers
  // and flags.
  EXPECT_NE(out.text.find(
                R"({"name":"Gain","vendor":"Morvane Test","componentType":"aufx","componentSubType":"gain","manufacturer":"Mvtn","version":"1.2.3","format":"audio-unit","isV3":false,"sandboxSafe":false,"requiresAsyncInstantiation":false,"canLoadInProcess":true,"hostable":true})"),
            std::string::npos);
  // Entry 4 is "Odd Code", whose subtype is 1 and has no printable form. Entry 5 shows that a unit
  // needing asynchronous creation is still listed, but marked as not hostable.
  EXPECT_EQ(list[4]["componentSubType"], "0x00000001");
  EXPECT_EQ(list[5]["requiresAsyncInstantiation"], true);
  EXPECT_EQ(list[5]["hostable"], false);
}

TEST_F(HostTest, ParametersOfAUnitInItsOrder) {
  json::Value args = {{"spec", {{"componentType", "aufx"}, {"componentSubType", "gain"},
                                {"manufacturer", "Mvtn"}}}};
  auto out = call("audio_unit_parameters", args);
  ASSERT_TRUE(out.ok) << out.text;
  // The ids run 0, 3, 7, 9, 10, with gaps and in numeric order, unlike the text order in which an
  // insert applies its parameters.
  EXPECT_EQ(
      out.text,
      R"([{"id":0,"name":"Gain","unit":"gain","min":0.0,"max":4.0,"defaultValue":1.0,"value":1.0,"writable":true,"logarithmic":false},)"
      R"({"id":3,"name":"Strict","unit":"","min":0.0,"max":1.0,"defaultValue":0.0,"value":0.0,"writable":true,"logarithmic":false},)"
      R"({"id":7,"name":"Parameter 7","unit":"","min":0.0,"max":1.0,"defaultValue":0.0,"value":0.0,"writable":true,"logarithmic":false},)"
      R"({"id":9,"name":"Nine","unit":"Hz","min":20.0,"max":20000.0,"defaultValue":1000.0,"value":1000.0,"writable":true,"logarithmic":true},)"
      R"({"id":10,"name":"Ten","unit":"dB","min":-24.0,"max":24.0,"defaultValue":0.0,"value":0.0,"writable":true,"logarithmic":false}])");
  // The listing uses an instance of its own: created and disposed.
  EXPECT_EQ(events_of("dispose").size(), 1u);

  json::Value none = {{"spec", {"aufx", "late", "Mvtn"}}};
  auto late = call("audio_unit_parameters", none);
  ASSERT_TRUE(late.ok);
  EXPECT_EQ(json::Value::parse(late.text).size(), 1u);
  // This unit fails to initialise as an insert, yet asking for its parameters succeeds with an
  // empty list.
  json::Value empty = {{"spec", {"aufx", "ifal", "Mvtn"}}};
  EXPECT_EQ(call("audio_unit_parameters", empty).text, "[]");
}

TEST_F(HostTest, ParameterCommandErrors) {
  struct Case {
    json::Value spec;
    const char* error;
  };
  const Case cases[] = {
      {{"aufx", "zzzz", "Test"}, "Audio Unit not installed (aufx:zzzz:Test)"},
      {{"abc", "zzzz", "Test"}, "component code must be four ASCII characters: abc"},
      {{"aufx", "0xZZ", "Test"}, "invalid component code 0xZZ"},
      {{"aufx", "asyn", "Mvtn"}, "Audio Unit requires asynchronous AUv3 hosting"},
  };
  for (const auto& c : cases) {
    auto out = call("audio_unit_parameters", {{"spec", c.spec}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, c.error);
  }
  // No arguments means an empty object, so the key itself is absent. The next case has the key
  // with a wrong type, and there the spec reader's own message follows the same prefix.
  auto missing = call("audio_unit_parameters");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `spec` for command `audio_unit_parameters`: command "
            "audio_unit_parameters missing required key spec");
  auto bad = call("audio_unit_parameters", {{"spec", 5}});
  EXPECT_EQ(bad.text,
            "invalid args `spec` for command `audio_unit_parameters`: invalid type: integer "
            "`5`, expected struct AudioUnitSpec");
}

TEST_F(HostTest, InsertAppliesParametersInKeyOrderAndRenders) {
  ::testing::internal::CaptureStderr();
  auto ins = create_audio_unit_insert(
      spec("gain", {{"9", 5}, {"10", 1}, {"gain", 2}, {"0", 0.5f}, {"3", -1}, {"+7", 1}}), 48000);
  // The capture ends before the first assertion, because a failing ASSERT returns at once and
  // would leave stderr captured.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ins.ok()) << ins.error();
  std::vector<uint32_t> ids;
  // The log holds attempts, not successes: the rejected parameter 3 appears too. "+7" is read as
  // id 7.
  for (auto& e : events_of("set")) ids.push_back(e.id);
  // Byte order of the keys: "+7" "0" "10" "3" "9" "gain" (skipped).
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 0, 10, 3, 9}));
  // One refusal does not stop the rest, since 9 is still set after 3. Parameter 9 takes 5 without
  // a message although its listed minimum is 20.
  EXPECT_EQ(log, "[morvane] Audio Unit parameter 3 rejected value -1: -10878\n");

  // Three interleaved stereo frames, with gain 0.5 set through key "0". The NaN sample must come
  // out as 0, while its neighbour in the same frame is scaled as usual.
  std::vector<float> block = {1, -1, 0.5f, 0.25f, std::nanf(""), 1};
  render_audio_unit_insert(ins->get(), block.data(), 3);
  EXPECT_EQ(block, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.125f, 0.0f, 0.5f}));
  // The clock counts frames, not samples: six floats advance it by 3.
  EXPECT_EQ((*ins)->sample_time, 3.0);

  // A later graph's values reach the live insert.
  apply_audio_unit_parameters(**ins, {{"0", 2}});
  block = {1, 1};
  render_audio_unit_insert(ins->get(), block.data(), 1);
  EXPECT_EQ(block, (std::vector<float>{2, 2}));

  reset_audio_unit_insert(**ins);
  EXPECT_EQ((*ins)->sample_time, 0.0);
  EXPECT_EQ(events_of("reset").size(), 1u);
  // This empties the owning pointer, which destroys the insert and disposes its unit. It is not
  // the playback reset tested above.
  ins->reset();
  EXPECT_EQ(events_of("dispose").size(), 1u);
}

TEST_F(HostTest, LongBlocksRenderInChunksOf8192) {
  auto ins = create_audio_unit_insert(spec("gain"), 48000);
  ASSERT_TRUE(ins.ok());
  std::vector<float> block(2 * 20000, 1.0f);
  // 20000 frames split into 8192, 8192 and 3616. Each chunk's sample time continues where the last
  // ended, and an empty block renders nothing.
  render_audio_unit_insert(ins->get(), block.data(), 20000);
  auto renders = events_of("render");
  ASSERT_EQ(renders.size(), 3u);
  EXPECT_EQ(renders[0].frames, 8192u);
  EXPECT_EQ(renders[1].frames, 8192u);
  EXPECT_EQ(renders[2].frames, 3616u);
  EXPECT_EQ(renders[0].sample_time, 0.0);
  EXPECT_EQ(renders[1].sample_time, 8192.0);
  EXPECT_EQ(renders[2].sample_time, 16384.0);
  render_audio_unit_insert(ins->get(), block.data(), 0);
  EXPECT_EQ(events_of("render").size(), 3u);
}

TEST_F(HostTest, FailedRenderBypassesForGoodAndReportsOnce) {
  auto ins = create_audio_unit_insert(spec("fail"), 48000);
  ASSERT_TRUE(ins.ok());
  std::vector<float> block(2 * 20000, 1.0f);
  render_audio_unit_insert(ins->get(), block.data(), 20000);
  // Chunks one and two were processed (halved); the third failed and stays dry.
  EXPECT_EQ(block[0], 0.5f);
  // The right sample of frame 16383, the last one of chunk two (2 * 8192 = 16384 frames). The next
  // index checked is the first sample of the failed chunk.
  EXPECT_EQ(block[2 * 16383 + 1], 0.5f);
  EXPECT_EQ(block[2 * 16384], 1.0f);
  EXPECT_EQ(block.back(), 1.0f);
  EXPECT_TRUE((*ins)->bypassed);
  EXPECT_EQ((*ins)->context->frames, 0u);
  // The failure is kept in the insert until it is taken. Taking it clears it, so the second call
  // returns nothing.
  EXPECT_EQ(take_audio_unit_failure(**ins),
            "[morvane] Audio Unit aufx:fail:Mvtn failed to render and is bypassed: render Audio "
            "Unit failed: -10863");
  EXPECT_EQ(take_audio_unit_failure(**ins), std::nullopt);

  // Refilled with 1.0 because the first chunks still hold 0.5. Only then does an unchanged block
  // show that the bypass leaves audio alone.
  std::fill(block.begin(), block.end(), 1.0f);
  render_audio_unit_insert(ins->get(), block.data(), 100);
  reset_audio_unit_insert(**ins);  // reset still reaches a bypassed unit
  render_audio_unit_insert(ins->get(), block.data(), 100);
  // Still the three renders of the first call: neither later block reached the unit, even after
  // the reset.
  EXPECT_EQ(events_of("render").size(), 3u);
  EXPECT_EQ(events_of("reset").size(), 1u);
  EXPECT_EQ(block[0], 1.0f);
  // Parameters are no longer applied either.
  clear_test_unit_events();
  apply_audio_unit_parameters(**ins, {{"0", 7}});
  EXPECT_TRUE(events_of("set").empty());
}

TEST_F(HostTest, LatencyIsReadAtCreationAndAfterParameters) {
  auto ins = create_audio_unit_insert(spec("late", {{"0", 0.5f}}), 48000);
  ASSERT_TRUE(ins.ok());
  // Parameter 0 of this unit sets its latency in seconds: 0.5 * 48000 = 24000. Each later apply
  // refreshes the stored value without a render in between.
  EXPECT_EQ((*ins)->latency, 24000u);
  apply_audio_unit_parameters(**ins, {{"0", 20}});
  EXPECT_EQ((*ins)->latency, 480000u);
  apply_audio_unit_parameters(**ins, {{"0", std::nanf("")}});
  EXPECT_EQ((*ins)->latency, 0u);
  apply_audio_unit_parameters(**ins, {{"0", -3}});
  EXPECT_EQ((*ins)->latency, 0u);
}

TEST_F(HostTest, CreationFailuresLeaveTheSlotEmptyWithOneLine) {
  struct Case {
    AudioUnitSpec spec;
    const char* line;
  };
  const Case cases[] = {
      {spec("asyn"),
       "[morvane] bypassing Audio Unit aufx:asyn:Mvtn: Audio Unit requires asynchronous AUv3 "
       "hosting\n"},
      {spec("ifal"),
       "[morvane] bypassing Audio Unit aufx:ifal:Mvtn: initialize Audio Unit failed: 'init' "
       "(1768843636)\n"},
      {spec("nope"), "[morvane] bypassing Audio Unit aufx:nope:Mvtn: Audio Unit not installed "
                     "(aufx:nope:Mvtn)\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // A slot turns a creation error into a null pointer and one line on stderr, so the caller gets
    // no error value to handle.
    auto slot = create_audio_unit_slot(c.spec, 48000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(slot, nullptr);
  }
  // The instance that failed to initialise was disposed.
  EXPECT_EQ(events_of("dispose").size(), 1u);
  render_audio_unit_insert(nullptr, nullptr, 10);  // an empty slot is skipped
}

TEST(InputCallback, RefusesWhatItCannotServe) {
  float l[4] = {1, 2, 3, 4}, r[4] = {5, 6, 7, 8};
  // Four frames in two channels. Asking for five frames or passing one buffer is refused, as are a
  // null context, a null list and null sample pointers.
  InsertInputContext ctx{l, r, 4, 2};
  BufferList io;
  io.count = 2;
  EXPECT_EQ(audio_unit_input_callback(nullptr, nullptr, nullptr, 0, 4, &io), kParamErr);
  EXPECT_EQ(audio_unit_input_callback(&ctx, nullptr, nullptr, 0, 4, nullptr), kParamErr);
  EXPECT_EQ(audio_unit_input_callback(&ctx, nullptr, nullptr, 0, 5, &io), kParamErr);
  BufferList one;
  one.count = 1;
  EXPECT_EQ(audio_unit_input_callback(&ctx, nullptr, nullptr, 0, 4, &one), kParamErr);
  InsertInputContext empty{nullptr, nullptr, 4, 2};
  EXPECT_EQ(audio_unit_input_callback(&empty, nullptr, nullptr, 0, 4, &io), kParamErr);

  // Without memory the unit borrows the context's samples; with memory they are copied.
  ASSERT_EQ(audio_unit_input_callback(&ctx, nullptr, nullptr, 0, 4, &io), kNoErr);
  EXPECT_EQ(io.buffers[0].data, l);
  EXPECT_EQ(io.buffers[1].data, r);
  // Four frames of 4-byte floats for one channel.
  EXPECT_EQ(io.buffers[0].bytes, 16u);
  float a[4] = {}, b[4] = {};
  BufferList own;
  own.count = 2;
  own.buffers[0].data = a;
  own.buffers[1].data = b;
  // Asks for three of the four frames, so index 2 is copied and index 3 keeps its zero.
  ASSERT_EQ(audio_unit_input_callback(&ctx, nullptr, nullptr, 0, 3, &own), kNoErr);
  EXPECT_EQ(a[2], 3.0f);
  EXPECT_EQ(b[2], 7.0f);
  EXPECT_EQ(a[3], 0.0f);
  // With zero channels there is nothing to supply, and the call succeeds with a default buffer
  // list.
  InsertInputContext none{l, r, 4, 0};
  BufferList zero;
  EXPECT_EQ(audio_unit_input_callback(&none, nullptr, nullptr, 0, 4, &zero), kNoErr);
}

}  // namespace
}  // namespace morvane::plugins

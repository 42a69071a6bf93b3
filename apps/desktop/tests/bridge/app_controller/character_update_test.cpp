// The character state the desktop builds (emotion words, physics quality, asset revision, checks, unique
// sequence numbers across threads) and how any character state reaches the mouth values and the model.
#include "bridge/app_controller/character_update.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "bridge/app_controller/app_controller.hpp"
#include "bridge/app_controller/app_controller_state.hpp"
#include "doubles/desktop/bridge/app_controller/fake_services.hpp"
#include "gui_test_application.hpp"

namespace nuvel::desktop::app_controller {
namespace {

using runtime_control::CharacterPhysicsQuality;
using runtime_control::Emotion;
using testing::FakeStore;
using testing::InstalledFakes;

// Each row gives the text, the emotion it must select and the expression name that must travel
// with it. A word outside the emotion set keeps the neutral emotion but still passes on as an
// expression: "excited" gives neutral with "excited". Neutral, blank or absent text gives no
// expression at all.
TEST(CharacterUpdate, TheEmotionTable) {
  struct Case {
    std::optional<std::string_view> text;
    Emotion emotion;
    std::optional<std::string> expression;
  };
  const Case cases[] = {
      {std::nullopt, Emotion::neutral, std::nullopt},
      {"", Emotion::neutral, std::nullopt},
      {" Surprise \n", Emotion::surprise, "surprise"},
      {"Neutral", Emotion::neutral, std::nullopt},
      {"JOY", Emotion::joy, "joy"},
      {"fear", Emotion::fear, "fear"},
      {"anger", Emotion::anger, "anger"},
      {"Disgust", Emotion::disgust, "disgust"},
      {"sadness", Emotion::sadness, "sadness"},
      {"excited", Emotion::neutral, "excited"},
      {"\u00a0joy\u3000", Emotion::joy, "joy"},        // Unicode blanks around it
      {"\u00c4rger", Emotion::neutral, "\u00c4rger"},  // only ASCII capitals are made small
      {"   ", Emotion::neutral, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row by its text; a row without text shows as "(none)".
    SCOPED_TRACE(std::string(c.text.value_or("(none)")));
    const EmotionChoice choice = emotion_from_text(c.text);
    EXPECT_EQ(choice.emotion, c.emotion);
    EXPECT_EQ(choice.expression, c.expression);
  }
}

// One store serves four builds: a good one, one with unreadable settings, and two that the
// validity check refuses.
TEST(CharacterUpdate, ABuiltStateCarriesTheActiveCharacterAndTheStoredPhysicsQuality) {
  FakeStore store;
  store.active.id = "amy";
  store.active.version = "3.1.0";
  records::LauncherSettingsSnapshot settings;
  settings.settings.physics_quality = records::PhysicsQuality::high;
  store.settings = settings;

  // The capital in "Joy" shows that the expression carries the normalised word, not the text as
  // given.
  Result<runtime_control::CharacterState> built =
      build_character_update(store, "amy", std::string_view("Joy"));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->character_id, "amy");
  EXPECT_EQ(built->asset_revision, "3.1.0");
  EXPECT_EQ(built->physics_quality, CharacterPhysicsQuality::high);
  EXPECT_EQ(built->emotion, Emotion::joy);
  EXPECT_EQ(built->expression, std::optional<std::string>("joy"));
  EXPECT_EQ(built->motion, std::optional<std::string>("idle"));
  // Both times must come from one clock reading; two readings could differ by a millisecond.
  EXPECT_EQ(built->mouth.updated_at_ms, built->observed_at_ms);
  EXPECT_GT(built->observed_at_ms, 0U);
  EXPECT_TRUE(built->visible);
  EXPECT_FALSE(built->gaze);

  // Settings that cannot be read give balanced; an expression past the protocol's length fails the check.
  store.settings = fail("Could not read launcher settings: denied");
  // Unreadable settings must not fail the build, and without emotion text the expression from the
  // first build must not linger.
  built = build_character_update(store, "amy", std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->physics_quality, CharacterPhysicsQuality::balanced);
  EXPECT_EQ(built->expression, std::nullopt);
  // One byte past the limit, the shortest word that must be refused.
  const std::string long_word(runtime_control::kMaxCharacterStateLabelBytes + 1, 'w');
  built = build_character_update(store, "amy", std::string_view(long_word));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Character state is invalid: InvalidExpression");
  built = build_character_update(store, "", std::nullopt);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "Character state is invalid: InvalidCharacterId");
}

TEST(CharacterUpdate, SequenceNumbersAreUniqueAndIncreasingAcrossEightThreads) {
  FakeStore store;
  store.active.id = "amy";
  store.active.version = "1";
  constexpr int kThreads = 8;
  constexpr int kBuilds = 200;
  // All eight inner vectors exist before a thread starts and each thread appends to its own, so
  // the recording needs no lock.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBuilds; ++i)
        seen[t].push_back(build_character_update(store, "amy", std::nullopt)->sequence);
    });
  }
  // The vectors may be read here only after every writer has ended.
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const std::vector<std::uint64_t>& numbers : seen) {
    // is_sorted lets equal neighbours pass and adjacent_find rules them out; together they prove
    // that each thread saw strictly rising numbers.
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    all.insert(numbers.begin(), numbers.end());
  }
  // A set drops duplicates, so 8 * 200 = 1600 entries mean that no two threads were given the same
  // number.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kBuilds));
  // The set is ordered, so its first entry is the smallest number; 0 must not be handed out.
  EXPECT_GE(*all.begin(), 1U);
}

// Applies the same state under changing conditions: first time, repeated, with the voice playing,
// and with no model attached.
TEST(CharacterStateApplication, TheMouthFollowsTheVoiceWhileItSpeaksAndAnEqualStateSignalsNothing) {
  gui_test_application();
  // Declared before the controller, so the fakes are in place when it is built and still there
  // when it is destroyed.
  InstalledFakes installed;
  AppController controller;
  models::CharacterStateModel model;
  controller.setCharacterState(&model);

  runtime_control::CharacterState state;
  state.character_id = "amy";
  state.emotion = Emotion::sadness;
  state.physics_quality = CharacterPhysicsQuality::battery_saver;
  state.scale = 1.5F;
  // 0.25, -0.5 and 1.5 are exact in binary, so the float values compare equal to the controller's
  // doubles.
  state.mouth.open = 0.25F;
  state.mouth.form = -0.5F;
  apply_character_state(controller, state);
  EXPECT_EQ(controller.mouthOpen(), 0.25);
  EXPECT_EQ(controller.mouthForm(), -0.5);
  EXPECT_EQ(model.emotion(), QStringLiteral("sadness"));
  EXPECT_EQ(model.physicsQuality(), QStringLiteral("battery_saver"));
  EXPECT_EQ(model.scale(), 1.5);
  ASSERT_TRUE(controller.state().current_character_state);
  EXPECT_EQ(*controller.state().current_character_state, state);

  // The spies start after the first application, so they count only what the repeat emits.
  QSignalSpy mouth(&controller, &AppController::mouthOpenChanged);
  QSignalSpy emotion(&model, &models::CharacterStateModel::emotionChanged);
  QSignalSpy scale(&model, &models::CharacterStateModel::scaleChanged);
  apply_character_state(controller, state);
  EXPECT_EQ(mouth.count() + emotion.count() + scale.count(), 0);

  // While a reply is spoken the meter drives the mouth; the rest still follows the state.
  installed.fakes.voice->status.state = tasks::TtsState::playing;
  // Differs from the state's 0.25, so the check below shows which source moved the mouth.
  installed.fakes.voice->status.mouth_open = 0.75F;
  state.emotion = Emotion::joy;
  apply_character_state(controller, state);
  EXPECT_EQ(controller.mouthOpen(), 0.75);
  EXPECT_EQ(model.emotion(), QStringLiteral("joy"));

  // Without a model the mouth and the kept state still change.
  controller.setCharacterState(nullptr);
  // With the voice idle the mouth returns from 0.75 to the state's own 0.25.
  installed.fakes.voice->status.state = tasks::TtsState::idle;
  apply_character_state(controller, state);
  EXPECT_EQ(controller.mouthOpen(), 0.25);
}

}  // namespace
}  // namespace nuvel::desktop::app_controller

/*
 * Checks the conversion of parsed JSON and of record lists into QVariant values. Type ids are
 * compared as well as contents, because QVariant converts on request and a plain value comparison
 * could hide a wrong stored type. Absent values become invalid QVariants whose keys stay in the
 * map, while empty lists and maps stay valid containers.
 */
#include "desktop_records/qvariant_forms.hpp"

#include <gtest/gtest.h>

#include <QMetaType>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <string>

namespace nuvel::records {
namespace {

// A failed parse returns an invalid QVariant, which is also the result for JSON null. The
// expectation records the failure so that the two are not confused. It is not an ASSERT because
// that form returns without a value and cannot be used in a function that returns one.
QVariant convert(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << std::string(text);
  return parsed ? json_value_to_qvariant(*parsed) : QVariant();
}

// One nested input covers both integer types, a double, null, and lists and maps inside each
// other. The ASSERT checks on type and size stop the test before an index could run past the end
// of a list.
TEST(JsonValueToQVariant, GivesTheKindOfEachValue) {
  const QVariant v = convert(R"([18446744073709551615,-5,0.5,null,{"a":[{}]}])");
  ASSERT_EQ(v.typeId(), QMetaType::QVariantList);
  const QVariantList list = v.toList();
  ASSERT_EQ(list.size(), 5);
  EXPECT_EQ(list[0].typeId(), QMetaType::ULongLong);
  EXPECT_EQ(list[0].toULongLong(), 18446744073709551615ull);
  EXPECT_EQ(list[1].typeId(), QMetaType::LongLong);
  EXPECT_EQ(list[1].toLongLong(), -5);
  EXPECT_EQ(list[2].typeId(), QMetaType::Double);
  EXPECT_EQ(list[2].toDouble(), 0.5);
  EXPECT_FALSE(list[3].isValid());
  ASSERT_EQ(list[4].typeId(), QMetaType::QVariantMap);
  const QVariant inner = list[4].toMap().value("a");
  ASSERT_EQ(inner.typeId(), QMetaType::QVariantList);
  ASSERT_EQ(inner.toList().size(), 1);
  EXPECT_EQ(inner.toList()[0].typeId(), QMetaType::QVariantMap);
  EXPECT_TRUE(inner.toList()[0].toMap().isEmpty());
}

// An integer takes the signed type while it fits: 9223372036854775807 is LongLong, and one more
// becomes ULongLong. The way a number is written counts too, so 5.0 stays a double although it
// equals 5.
TEST(JsonValueToQVariant, IntegersAndFloatsOfEqualValueStayApart) {
  EXPECT_EQ(convert("5").typeId(), QMetaType::LongLong);
  EXPECT_EQ(convert("5.0").typeId(), QMetaType::Double);
  EXPECT_EQ(convert("9223372036854775807").typeId(), QMetaType::LongLong);
  EXPECT_EQ(convert("9223372036854775808").typeId(), QMetaType::ULongLong);
  EXPECT_EQ(convert("-9223372036854775808").toLongLong(), std::numeric_limits<qlonglong>::min());
  // Past 64 bits a written integer is held as a float.
  EXPECT_EQ(convert("18446744073709551616").typeId(), QMetaType::Double);
  EXPECT_EQ(convert("true").typeId(), QMetaType::Bool);
  EXPECT_EQ(convert(R"("zoé")").toString(), QString::fromUtf8("zoé"));
  EXPECT_EQ(convert("[]").typeId(), QMetaType::QVariantList);
  EXPECT_TRUE(convert("[]").toList().isEmpty());
  EXPECT_EQ(convert("{}").typeId(), QMetaType::QVariantMap);
  // null is nothing, not an empty string or zero.
  EXPECT_FALSE(convert("null").isValid());
}

// QVariantMap sorts its keys, so insertion order cannot be seen in keys(). It shows only when a
// key repeats: the later pair replaces the earlier one, leaving a single user entry with value 2.
TEST(QVariantMapBuilders, InsertThePairsInOrder) {
  const QVariant three = qvariant_map_from_3({"schemaVersion", QVariant(1u)}, {"inputs", QVariantList{}},
                                             {"outputs", QVariantList{1}});
  const QVariantMap map = three.toMap();
  EXPECT_EQ(map.keys(), (QStringList{"inputs", "outputs", "schemaVersion"}));
  // The value keeps the type the caller gave it and is not widened to a 64-bit integer.
  EXPECT_EQ(map.value("schemaVersion").typeId(), QMetaType::UInt);
  const QVariantMap two = qvariant_map_from_2({"user", 1}, {"user", 2}).toMap();
  ASSERT_EQ(two.size(), 1);
  EXPECT_EQ(two.value("user").toInt(), 2);
}

// Endpoints are neither sorted by id nor moved by their default flag: b comes before a, and the
// default device stays second. No endpoints give an empty list, not an invalid value.
TEST(QVariantListBuilders, AudioEndpointsKeepTheirOrder) {
  EXPECT_TRUE(audio_endpoints_to_qvariant({}).toList().isEmpty());
  EXPECT_EQ(audio_endpoints_to_qvariant({}).typeId(), QMetaType::QVariantList);
  const QVariantList list =
      audio_endpoints_to_qvariant({{"b", "Headset", false}, {"a", "Speakers", true}}).toList();
  ASSERT_EQ(list.size(), 2);
  const QVariantMap first = list[0].toMap();
  EXPECT_EQ(first.value("id").toString(), "b");
  EXPECT_EQ(first.value("name").toString(), "Headset");
  EXPECT_EQ(first.value("isDefault").typeId(), QMetaType::Bool);
  EXPECT_TRUE(list[1].toMap().value("isDefault").toBool());
}

TEST(QVariantListBuilders, CharactersShowAbsentValuesAsEmpty) {
  CharacterEntry bare{"hiyori",    "Hiyori", "sub",        "desc",       {"calm", "cheerful"},
                      "installed", "1.0.0",  std::nullopt, std::nullopt, "builtin"};
  // The copy differs from bare in just the two optional members, so any other difference between
  // the maps would come from the conversion.
  CharacterEntry sized = bare;
  sized.size_bytes = 123456789012ull;
  sized.model_path = "/models/hiyori.model3.json";
  const QVariantList list = characters_to_qvariant({bare, sized}).toList();
  ASSERT_EQ(list.size(), 2);
  const QVariantMap a = list[0].toMap();
  EXPECT_EQ(a.size(), 10);
  // QVariantMap::value returns an invalid QVariant for a missing key as well, so contains is
  // needed to tell an absent value from an absent key.
  EXPECT_TRUE(a.contains("sizeBytes"));
  EXPECT_FALSE(a.value("sizeBytes").isValid());
  EXPECT_FALSE(a.value("modelPath").isValid());
  EXPECT_EQ(a.value("tags").toList(), (QVariantList{QString("calm"), QString("cheerful")}));
  const QVariantMap b = list[1].toMap();
  // 123456789012 is above the 32-bit limit of 4294967295, so a narrower type would change the
  // number.
  EXPECT_EQ(b.value("sizeBytes").typeId(), QMetaType::ULongLong);
  EXPECT_EQ(b.value("sizeBytes").toULongLong(), 123456789012ull);
  EXPECT_EQ(b.value("modelPath").toString(), "/models/hiyori.model3.json");
}

// The overrides become a nested map, so eye comes before texture_01 whatever the input order. A
// record without overrides still carries an empty map, so code that reads it needs no separate
// check for a missing one.
TEST(QVariantListBuilders, CharacterAssetsCarryTheirOverrides) {
  CharacterAssets assets{
      "hiyori", "m", "p", "c", "b", "l", {{"texture_01", "/t/1.png"}, {"eye", "/t/e.png"}}};
  const QVariantList list = character_assets_to_qvariant({assets, CharacterAssets{}}).toList();
  ASSERT_EQ(list.size(), 2);
  const QVariantMap first = list[0].toMap();
  EXPECT_EQ(first.value("authLogoFilePath").toString(), "l");
  const QVariantMap overrides = first.value("textureOverrides").toMap();
  EXPECT_EQ(overrides.keys(), (QStringList{"eye", "texture_01"}));
  EXPECT_EQ(overrides.value("eye").toString(), "/t/e.png");
  EXPECT_EQ(list[1].toMap().value("textureOverrides").typeId(), QMetaType::QVariantMap);
  EXPECT_TRUE(list[1].toMap().value("textureOverrides").toMap().isEmpty());
}

// All six keys are present even when turnId and goalStatus have no value. The size check catches a
// dropped key, which an invalid value alone would not reveal.
TEST(QVariantListBuilders, HistoryEntriesHoldAllSixKeys) {
  PcLiveHistoryEntry entry{"hi", "2024-06-10T06:13:20Z", "m1", std::nullopt, "complete", std::nullopt};
  const QVariantList list = history_entries_to_qvariant({entry}).toList();
  ASSERT_EQ(list.size(), 1);
  const QVariantMap map = list[0].toMap();
  EXPECT_EQ(map.size(), 6);
  EXPECT_EQ(map.value("text").toString(), "hi");
  EXPECT_TRUE(map.contains("turnId"));
  EXPECT_FALSE(map.value("turnId").isValid());
  EXPECT_EQ(map.value("completionStatus").toString(), "complete");
  EXPECT_FALSE(map.value("goalStatus").isValid());
}

}  // namespace
}  // namespace nuvel::records

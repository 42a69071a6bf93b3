// The QVariant forms the QML models hold: the general converter from a JSON value, the small map builders,
// and the list builders that turn audio devices, characters, character assets and chat history entries
// straight into lists of maps. QML sees an empty QVariant as undefined, which is how absent values appear.
//
// Threading: stateless, but the results are meant for the models, which live on the Qt GUI thread; call
// these there and hand the values to the model setters on that thread. None of them can fail.
#pragma once

#include <QVariant>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_records/chat_records.hpp"
#include "desktop_records/model_forms.hpp"
#include "support/json.hpp"

namespace nuvel::records {

using QVariantPair = std::pair<std::string_view, QVariant>;

// null: empty; boolean: bool; integers that fit a signed 64-bit integer: qlonglong; larger non-negative
// integers: qulonglong; floats: double; strings: QString; arrays: QVariantList; objects: QVariantMap.
QVariant json_value_to_qvariant(const json::Value& value);

// A QVariantMap of the pairs, inserted in order (a later pair with the same key replaces an earlier one).
QVariant qvariant_map_from_3(QVariantPair first, QVariantPair second, QVariantPair third);
QVariant qvariant_map_from_2(QVariantPair first, QVariantPair second);

// Each a QVariantList with one map per record, in list order.
QVariant audio_endpoints_to_qvariant(const std::vector<AudioEndpoint>& endpoints);
QVariant characters_to_qvariant(const std::vector<CharacterEntry>& characters);
QVariant character_assets_to_qvariant(const std::vector<CharacterAssets>& assets);
QVariant history_entries_to_qvariant(std::vector<PcLiveHistoryEntry> entries);

}  // namespace nuvel::records

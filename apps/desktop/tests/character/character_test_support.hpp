// What the character tests share: copies of the generated fixture package in a temporary folder, manifest
// documents that approve them with their real digests, and the Qt application of a test process that
// draws (a display of its own with GLX, the basic render loop, contexts shared as the desktop program has
// them).
#pragma once

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "testing/temp_dir.hpp"

namespace nuvel::desktop::testing {

// A copy of a fixture package variant ("standard", "no-mouth-form") in `parent/name`; a failure is reported
// to the running test.
std::filesystem::path copy_fixture_package(const std::filesystem::path& parent, const std::string& name,
                                           const char* variant = "standard");

// The model document of a package copy, as the item's `modelFilePath` names it.
QString model_file_of(const std::filesystem::path& package);

// The manifest's entry for the character `id` whose package is `package`: every file with its digest as it
// is now, the expressions in emotion order, one texture of 2048 pixels.
json::Value manifest_entry(const std::string& id, const std::filesystem::path& package);
// {"schemaVersion":1,"characters":[...]} of the given entries.
QByteArray manifest_document(const std::vector<json::Value>& entries);

// Whether the private display of the drawing tests is there (NUVEL_TEST_DRAWING_DISPLAY, which the test
// services start); the drawing tests skip without it.
bool has_test_display();
// The one Qt application of a drawing test process, made on first use.
QGuiApplication& drawing_test_application();

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace nuvel::desktop::testing

import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The settings page over the fake controller: navigation, the editing model (load, dirty, save confirmed,
// refused or failed, snapshots from elsewhere, discard, reset, leave), the footer, and the sections' own
// rules (languages, devices, layouts, consent, support, account deletion). The controller's side of a save
// is played as the controller runs it: the busy flag rises while the job runs, then falls, and a confirmed
// save applies a new revision in the same step.
Item {
    id: root
    width: 1280
    height: 820

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: windowComponent
        AppWindow {}
    }
    Component {
        id: pageComponent
        SettingsPage {
            anchors.fill: parent
        }
    }

    SignalSpy {
        id: layoutApplied
        signalName: "layoutApplied"
    }
    SignalSpy {
        id: closeRequested
        signalName: "closeRequested"
    }

    TestCase {
        id: testCase
        name: "SettingsPage"
        when: windowShown

        property var fake: null
        property var page: null

        function make(prepare, loaded) {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.activeCharacter = "lorin";
            fake.auth.state = "signed_in";
            fake.settings.language = "en";
            fake.settings.micMode = "push_to_talk";
            fake.settings.micDevice = "System default";
            fake.settings.speakerDevice = "System default";
            fake.settings.visionMode = "off";
            fake.settings.skipAllPermissions = false;
            fake.settings.appearance = "dark";
            fake.settings.audioEndpoints = { schemaVersion: 1,
                inputs: [{ id: "m1", name: "Desk Mic", isDefault: true }, { id: "m2", name: "Headset", isDefault: false }],
                outputs: [{ id: "s1", name: "Speakers", isDefault: true }] };
            if (prepare)
                prepare(fake);
            if (loaded !== false)
                fake.settings.revision = 1;
            page = createTemporaryObject(pageComponent, root, { controller: fake });
            layoutApplied.clear();
            layoutApplied.target = page;
            closeRequested.clear();
            closeRequested.target = page;
            waitForRendering(page);
            return page;
        }

        function item(name) {
            const found = findChild(page, name);
            verify(found !== null, name);
            return found;
        }

        function choose(name, value) {
            const combo = item(name);
            const index = combo.indexOfValue(value) >= 0 ? combo.indexOfValue(value) : combo.find(value);
            verify(index >= 0, name + " has " + value);
            combo.currentIndex = index;
            combo.activated(index);
        }

        function footer() { return item("settingsFooterText").text; }

        // The controller runs the save job and confirms it with a new revision, or fails it.
        function runSave(confirmed) {
            fake.settingsBusy = true;
            wait(0);
            fake.settingsBusy = false;
            if (confirmed)
                fake.settings.revision = fake.settings.revision + 1;
        }

        function test_narrow_pages_show_the_section_selector_data() {
            return [{ tag: "999 px", width: 999, compact: true }, { tag: "1000 px", width: 1000, compact: false }];
        }
        function test_narrow_pages_show_the_section_selector(data) {
            make();
            page.anchors.fill = undefined;
            page.width = data.width;
            compare(page.compactNavigation, data.compact);
            compare(item("settingsSideList").visible, !data.compact);
            compare(item("settingsCompactNavigation").visible, data.compact);
        }

        function test_navigation() {
            make();
            compare(item("settingsPageTitle").text, "General");
            mouseClick(item("settingsCategory6"));
            compare(page.categoryIndex, 6);
            compare(item("settingsPageTitle").text, "Account");
            compare(item("settingsPageDescription").text, "Your sign-in details.");
            verify(item("settingsAccountSection").visible);
            verify(!item("settingsGeneralSection").visible);
            // The side list shows Account above Support; the selector lists them in number order.
            verify(item("settingsCategory6").y < item("settingsCategory5").y);
            const selector = item("settingsSectionSelector");
            compare(selector.count, 6);
            compare(selector.textAt(4), "Support");
            compare(selector.textAt(5), "Account");
            compare(selector.currentText, "Account");
            selector.currentIndex = 1;
            selector.activated(1);
            compare(page.categoryIndex, 1);
            verify(!page.dirty);
            page.selectCategory(5);
            compare(item("settingsPageTitle").text, "Support");
        }

        function test_the_editor_loads_the_settings() {
            make(function (c) {
                c.settings.language = "ja";
                c.settings.micMode = "open_mic";
                c.settings.openMicConsentAccepted = true;
                c.settings.visionMode = "camera";
                c.settings.physicsQuality = "high";
                c.settings.appearance = "light";
                c.settings.skipAllPermissions = true;
                c.settings.startOverlayOnOpen = true;
                c.settings.micDevice = "Headset";
                c.settings.screenLayout = "split_chat_right";
                c.settings.layoutByCharacterJson = "{\"lorin\":\"split_chat_left\"}";
            });
            verify(page.initialized);
            verify(!page.dirty);
            compare(item("settingsLanguage").currentValue, "ja");
            compare(item("settingsMicMode").currentValue, "open_mic");
            compare(item("settingsVisionMode").currentValue, "camera");
            compare(item("settingsPhysicsQuality").currentValue, "high");
            compare(item("settingsAppearanceMode").currentValue, "light");
            verify(item("settingsSkipConfirmations").checked);
            verify(item("settingsStartOverlay").checked);
            compare(item("settingsMicrophone").currentText, "Headset");
            compare(page.selectedLayout, "split_chat_left");
            compare(footer(), "All changes saved");
        }

        function test_before_the_first_snapshot_changes_do_not_count() {
            make(null, false);
            verify(!page.initialized);
            mouseClick(item("settingsStartOverlay"));
            verify(!page.dirty);
            compare(footer(), "All changes saved");
            fake.settings.revision = 1;
            verify(page.initialized);
            verify(!item("settingsStartOverlay").checked);
        }

        function test_a_confirmed_save() {
            make();
            mouseClick(item("settingsStartOverlay"));
            verify(page.dirty);
            compare(footer(), "Unsaved changes");
            verify(item("settingsApplyButton").enabled);
            choose("settingsAppearanceMode", "light");
            mouseClick(item("settingsApplyButton"));
            compare(fake.countOf("saveSettings"), 1);
            // The model shows the edits from the moment of the save.
            compare(fake.settings.appearance, "light");
            verify(fake.settings.startOverlayOnOpen);
            verify(fake.settings.onboardingLayoutComplete);
            fake.settingsBusy = true;
            compare(footer(), "Saving changes…");
            verify(item("settingsApplyButton").loading);
            verify(!item("settingsAppearanceMode").enabled);
            fake.settingsBusy = false;
            fake.settings.revision = 2;
            compare(layoutApplied.count, 1);
            compare(layoutApplied.signalArguments[0][0], "companion_focus");
            wait(0);
            verify(!page.dirty);
            verify(!page.saveFailed);
            compare(footer(), "All changes saved");
            compare(page.confirmedSettings.appearance, "light");
        }

        function test_a_save_refused_at_once_restores_the_model() {
            make();
            choose("settingsVisionMode", "screen");
            mouseClick(item("settingsApplyButton"));
            compare(fake.settings.visionMode, "screen");
            tryCompare(page, "saveFailed", true);
            compare(footer(), "Changes weren’t saved");
            compare(fake.settings.visionMode, "off");
            compare(item("settingsVisionMode").currentValue, "screen");
            verify(page.dirty);
            verify(item("settingsApplyButton").enabled);
            mouseClick(item("settingsDiscardButton"));
            compare(item("settingsVisionMode").currentValue, "off");
            compare(footer(), "All changes saved");
        }

        function test_a_failed_save_job() {
            make();
            choose("settingsVisionMode", "camera");
            mouseClick(item("settingsApplyButton"));
            runSave(false);
            tryCompare(page, "saveFailed", true);
            compare(fake.settings.visionMode, "off");
            compare(layoutApplied.count, 0);
            compare(footer(), "Changes weren’t saved");
        }

        function test_any_revision_while_a_save_is_pending_confirms_it() {
            make();
            mouseClick(item("settingsStartOverlay"));
            mouseClick(item("settingsApplyButton"));
            fake.settings.revision = 2;
            compare(layoutApplied.count, 1);
            verify(!page.saveSubmitted);
            verify(!page.dirty);
        }

        function test_a_snapshot_from_elsewhere_while_dirty_keeps_the_edits() {
            make();
            choose("settingsVisionMode", "screen");
            fake.settings.appearance = "light";
            fake.settings.revision = 2;
            compare(page.confirmedSettings.appearance, "light");
            verify(page.dirty);
            compare(item("settingsVisionMode").currentValue, "screen");
            compare(item("settingsAppearanceMode").currentValue, "dark");
            compare(layoutApplied.count, 0);
            mouseClick(item("settingsDiscardButton"));
            compare(item("settingsAppearanceMode").currentValue, "light");
            compare(item("settingsVisionMode").currentValue, "off");
            // A clean page takes a new snapshot into the editor.
            fake.settings.visionMode = "camera";
            fake.settings.revision = 3;
            compare(item("settingsVisionMode").currentValue, "camera");
        }

        function test_reset_section_data() {
            return [
                { tag: "General", section: 0, check: function (t) {
                    t.compare(t.item("settingsLanguage").text, "en");
                    t.compare(t.item("settingsStartOverlay").checked, false);
                    t.compare(t.item("settingsPhysicsQuality").currentValue, "balanced");
                    t.compare(t.item("settingsAppearanceMode").currentValue, "system");
                } },
                { tag: "Companion & chat", section: 1, check: function (t) {
                    t.compare(t.page.selectedLayout, "companion_focus");
                    t.compare(t.item("settingsRememberLayout").checked, true);
                    t.compare(t.item("settingsOpenWithLayout").checked, true);
                    t.compare(t.item("settingsShowCharacterControls").checked, true);
                    t.compare(t.page.layoutMapJson, "{\"lorin\":\"split_chat_left\"}");
                } },
                { tag: "Voice", section: 2, check: function (t) {
                    t.compare(t.item("settingsMicMode").currentValue, "push_to_talk");
                    t.compare(t.item("settingsMicrophone").currentText, "System default");
                    t.compare(t.item("settingsSpeaker").currentText, "System default");
                } },
                { tag: "Privacy keeps confirmations on", section: 3, check: function (t) {
                    t.compare(t.item("settingsVisionMode").currentValue, "off");
                    t.compare(t.item("settingsSkipConfirmations").checked, false);
                } }
            ];
        }
        function test_reset_section(data) {
            make(function (c) {
                c.settings.language = "ja";
                c.settings.startOverlayOnOpen = true;
                c.settings.physicsQuality = "high";
                c.settings.appearance = "light";
                c.settings.screenLayout = "split_chat_left";
                c.settings.layoutByCharacterJson = "{\"lorin\":\"split_chat_left\"}";
                c.settings.rememberLayoutPerCharacter = false;
                c.settings.openWithSelectedLayout = false;
                c.settings.showCharacterControls = false;
                c.settings.micMode = "open_mic";
                c.settings.openMicConsentAccepted = true;
                c.settings.micDevice = "Headset";
                c.settings.speakerDevice = "Speakers";
                c.settings.visionMode = "screen";
                c.settings.skipAllPermissions = true;
            });
            page.selectCategory(data.section);
            mouseClick(item("settingsResetButton"));
            verify(page.dirty);
            data.check(testCase);
            compare(fake.countOf("saveSettings"), 0);
            compare(footer(), "Unsaved changes");
        }

        function test_the_leave_dialog() {
            make();
            page.requestClose();
            compare(closeRequested.count, 1);
            choose("settingsVisionMode", "screen");
            fake.settingsBusy = true;
            page.requestClose();
            verify(!item("settingsLeaveDialog").opened);
            fake.settingsBusy = false;
            page.requestClose();
            tryCompare(item("settingsLeaveDialog"), "opened", true);
            mouseClick(item("settingsKeepEditingButton"));
            tryCompare(item("settingsLeaveDialog"), "visible", false);
            verify(page.dirty);
            compare(item("settingsVisionMode").currentValue, "screen");
            page.requestClose();
            tryCompare(item("settingsLeaveDialog"), "opened", true);
            fake.settings.visionMode = "screen";
            mouseClick(item("settingsDiscardAndLeaveButton"));
            compare(closeRequested.count, 2);
            compare(fake.settings.visionMode, "off");
            verify(!page.dirty);
        }

        function test_the_footer_on_support_and_account() {
            make();
            page.selectCategory(5);
            verify(!item("settingsFooter").visible);
            page.selectCategory(0);
            mouseClick(item("settingsStartOverlay"));
            page.selectCategory(6);
            verify(item("settingsFooter").visible);
            verify(item("settingsDiscardButton").visible);
            verify(!item("settingsResetButton").visible);
        }

        function test_language_entries() {
            make(function (c) { c.settings.language = "fr"; });
            const language = item("settingsLanguage");
            compare(language.count, 3);
            compare(language.currentValue, "fr");
            compare(language.currentText, "fr");
            choose("settingsLanguage", "en");
            compare(language.text, "en");
            compare(language.count, 2);
            compare(language.currentText, "English");
            language.text = "  ";
            verify(page.dirty);
            verify(!item("settingsApplyButton").enabled);
            language.text = " ja ";
            mouseClick(item("settingsApplyButton"));
            compare(fake.settings.language, "ja");
        }

        function test_endpoint_names_data() {
            return [
                { tag: "no list", endpoints: undefined, names: ["System default"] },
                { tag: "duplicates and blanks",
                  endpoints: [{ name: "USB" }, { name: "" }, { name: "USB" }, { name: "Line in" }],
                  names: ["System default", "USB", "Line in"] },
                { tag: "a device named like the default", endpoints: [{ name: "System default" }, { name: "A" }],
                  names: ["System default", "A"] }
            ];
        }
        function test_endpoint_names(data) {
            make();
            compare(page.endpointNames(data.endpoints), data.names);
        }

        // A saved device that is not connected keeps its entry, so a save does not replace it.
        function test_an_unplugged_device_stays_chosen() {
            make(function (c) { c.settings.micDevice = "USB Mic"; });
            const microphone = item("settingsMicrophone");
            compare(microphone.currentText, "USB Mic");
            compare(microphone.count, 4);
            mouseClick(item("settingsStartOverlay"));
            mouseClick(item("settingsApplyButton"));
            compare(fake.settings.micDevice, "USB Mic");
            runSave(true);
            // The device lists change while the form is clean: the name is chosen again.
            fake.settings.audioEndpoints = { schemaVersion: 1, inputs: [{ name: "USB Mic" }, { name: "Desk Mic" }],
                                             outputs: [] };
            compare(microphone.currentText, "USB Mic");
            compare(microphone.count, 3);
            fake.settings.audioEndpoints = { schemaVersion: 1, inputs: [], outputs: [] };
            compare(microphone.currentText, "USB Mic");
            choose("settingsMicrophone", "System default");
            compare(microphone.count, 1);
            compare(item("settingsSpeaker").currentText, "System default");
        }

        function test_the_layout_map_on_save_data() {
            return [
                { tag: "remembered for the active companion", active: "lorin", remember: true,
                  map: { lorin: "split_chat_left", tamsel: "split_chat_right" } },
                { tag: "no active companion", active: "", remember: true, map: { tamsel: "split_chat_right" } },
                { tag: "remember off", active: "lorin", remember: false, map: { tamsel: "split_chat_right" } }
            ];
        }
        function test_the_layout_map_on_save(data) {
            make(function (c) {
                c.activeCharacter = data.active;
                c.settings.rememberLayoutPerCharacter = data.remember;
                c.settings.layoutByCharacterJson = "{\"tamsel\":\"split_chat_right\"}";
            });
            page.selectCategory(1);
            mouseClick(item("settingsSplitLeft"));
            verify(item("settingsSplitLeft").checked);
            verify(!item("settingsCompanionFocus").checked);
            mouseClick(item("settingsApplyButton"));
            compare(fake.settings.screenLayout, "split_chat_left");
            compare(JSON.parse(fake.settings.layoutByCharacterJson), data.map);
            fake.settings.revision = 2;
            compare(layoutApplied.signalArguments[0][0], "split_chat_left");
        }

        function test_the_layout_follows_the_active_companion_while_clean() {
            make(function (c) {
                c.settings.screenLayout = "split_chat_right";
                c.settings.layoutByCharacterJson = "{\"tamsel\":\"split_chat_left\"}";
            });
            compare(page.selectedLayout, "split_chat_right");
            fake.activeCharacter = "tamsel";
            compare(page.selectedLayout, "split_chat_left");
            page.selectCategory(1);
            mouseClick(item("settingsCompanionFocus"));
            fake.activeCharacter = "lorin";
            compare(page.selectedLayout, "companion_focus");
        }

        function test_a_row_puts_its_control_under_the_title_below_530_px() {
            make();
            page.selectCategory(2);
            const row = item("settingsMicModeRow");
            const grid = findChild(row, "settingRowGrid");
            const cell = findChild(row, "settingRowControl");
            page.anchors.fill = undefined;
            page.width = 1280;
            waitForRendering(page);
            compare(grid.columns, 2);
            compare(cell.width, 230);
            // 600 - 48 (frame) - 2 (its border) - 48 (the section's margins) = 502, and no side list.
            page.width = 600;
            tryCompare(grid, "columns", 1);
            tryCompare(cell, "width", row.width);
        }

        function test_open_microphone_asks_for_consent() {
            make();
            page.selectCategory(2);
            choose("settingsMicMode", "open_mic");
            const dialog = item("openMicConsentDialog");
            tryCompare(dialog, "opened", true);
            compare(findChild(page, "settingsMicModeRow").description, "Listen while your desktop companion is running.");
            mouseClick(item("openMicConsentCancelButton"));
            tryCompare(dialog, "visible", false);
            compare(item("settingsMicMode").currentValue, "push_to_talk");
            compare(findChild(page, "settingsMicModeRow").description, "Hold Ctrl to speak. Release to mute.");

            choose("settingsMicMode", "open_mic");
            tryCompare(dialog, "opened", true);
            mouseClick(item("openMicConsentAcceptButton"));
            tryCompare(dialog, "visible", false);
            compare(item("settingsMicMode").currentValue, "open_mic");
            mouseClick(item("settingsApplyButton"));
            compare(fake.settings.micMode, "open_mic");
            verify(fake.settings.openMicConsentAccepted);
        }

        function test_open_microphone_once_agreed_asks_no_more() {
            make(function (c) { c.settings.openMicConsentAccepted = true; });
            page.selectCategory(2);
            choose("settingsMicMode", "open_mic");
            wait(0);
            verify(!item("openMicConsentDialog").visible);
            compare(item("settingsMicMode").currentValue, "open_mic");
        }

        function test_the_speech_model_card() {
            make();
            page.selectCategory(2);
            compare(item("settingsSpeechModelStatus").text, "Checking local model…");
            verify(!item("settingsRemoveSpeechModel").visible);
            fake.settings.speechModel = { state: "corrupt", message: "Local speech model is damaged." };
            compare(item("settingsSpeechModelStatus").text, "Local speech model is damaged.");
            verify(!item("settingsRemoveSpeechModel").visible);
            fake.settings.speechModel = { state: "ready", message: "Local English speech model is ready." };
            verify(item("settingsRemoveSpeechModel").visible);
            mouseClick(item("settingsRemoveSpeechModel"));
            compare(fake.countOf("removeSpeechModel"), 1);
            fake.settingsBusy = true;
            verify(!item("settingsRemoveSpeechModel").enabled);
        }

        function test_the_runtime_state_data() {
            return [
                { tag: "running", state: "running", label: "Running", tone: "success" },
                { tag: "starting", state: "starting", label: "Starting", tone: "neutral" },
                { tag: "stopping", state: "stopping", label: "Stopping", tone: "neutral" },
                { tag: "crashed", state: "crashed", label: "Needs attention", tone: "danger" },
                { tag: "not running", state: "not_running", label: "Not running", tone: "neutral" },
                { tag: "empty", state: "", label: "Not running", tone: "neutral" }
            ];
        }
        function test_the_runtime_state(data) {
            make();
            fake.runtimeStatus.state = data.state;
            page.selectCategory(5);
            compare(item("settingsRuntimeState").text, data.label);
            compare(item("settingsRuntimeState").tone, data.tone);
        }

        // Without the model the card says that voice needs it: with a download offered by the catalog, the
        // button starts the required files' download (whose screen shows its progress) and the card shows
        // the new state once it is done; with none offered, it says so and how the model will come.
        function test_the_speech_model_card_without_a_model() {
            make();
            page.selectCategory(2);
            verify(!item("settingsSpeechModelNeed").visible, "nothing while the status is not known");
            fake.settings.speechModel = { state: "notInstalled", message: "Local English speech model is not installed." };
            verify(item("settingsSpeechModelNeed").visible);
            compare(item("settingsSpeechModelNeed").text,
                    "Voice needs this model, and Nuvel does not offer it for download yet. Typed chat works without it; once Nuvel offers the model, you can download it here.");
            verify(!item("settingsDownloadSpeechModel").visible);
            // "Not now" on the download screen left the required files for later.
            fake.content.state = "deferred";
            fake.content.speechModelOffered = true;
            compare(item("settingsSpeechModelNeed").text,
                    "Voice needs this model. Download it to talk with your companion; typed chat works without it.");
            verify(item("settingsDownloadSpeechModel").visible);
            mouseClick(item("settingsDownloadSpeechModel"));
            compare(fake.countOf("downloadContent"), 1);
            fake.content.state = "downloading";
            verify(!item("settingsDownloadSpeechModel").enabled);
            const before = fake.countOf("loadSettingsExtras");
            fake.content.state = "ready";
            compare(fake.countOf("loadSettingsExtras"), before + 1, "the card shows the state after the download");
            fake.settings.speechModel = { state: "ready", message: "Local English speech model is ready." };
            verify(!item("settingsSpeechModelNeed").visible);
            verify(!item("settingsDownloadSpeechModel").visible);
        }

        function test_support_commands() {
            make();
            page.selectCategory(5);
            compare(item("settingsLogsText").text, "No local logs yet. You can still export a diagnostic report.");
            fake.diagnostics.logsAvailable = true;
            compare(item("settingsLogsText").text, "Open local logs or export a report to help troubleshoot a problem.");
            mouseClick(item("settingsOpenLogs"));
            mouseClick(item("settingsExportDiagnostics"));
            mouseClick(item("settingsRefreshDiagnostics"));
            compare(fake.countOf("openLogsFolder"), 1);
            compare(fake.countOf("exportDiagnostics"), 1);
            compare(fake.countOf("refreshDiagnostics"), 1);
            fake.diagnosticsBusy = true;
            verify(!item("settingsOpenLogs").enabled);
            verify(!item("settingsExportDiagnostics").enabled);
            verify(!item("settingsRefreshDiagnostics").enabled);
        }

        // A finished export says where the report went.
        function test_an_export_says_where_the_report_went() {
            make();
            page.selectCategory(5);
            verify(!item("settingsDiagnosticsExported").visible, "nothing before an export");
            mouseClick(item("settingsExportDiagnostics"));
            fake.diagnostics.lastExportPath = "/home/ada/.local/share/Nuvel/diagnostics/nuvel-diagnostics-17.json";
            verify(item("settingsDiagnosticsExported").visible);
            compare(item("settingsDiagnosticsExported").text,
                    "Diagnostic report saved: /home/ada/.local/share/Nuvel/diagnostics/nuvel-diagnostics-17.json");
        }

        function test_the_extras_are_asked_for_each_time_the_page_shows() {
            make();
            compare(fake.countOf("loadSettingsExtras"), 1);
            page.visible = false;
            page.visible = true;
            compare(fake.countOf("loadSettingsExtras"), 2);
            fake.diagnosticsBusy = true;
            page.visible = false;
            page.visible = true;
            compare(fake.countOf("loadSettingsExtras"), 2);
        }

        function openDeletion() {
            page.selectCategory(6);
            mouseClick(item("accountDeleteButton"));
            tryCompare(item("deleteAccountDialog"), "opened", true);
        }

        function test_account_deletion_needs_the_exact_word_data() {
            return [{ tag: "lower case", text: "delete", enabled: false },
                    { tag: "leading blank", text: " DELETE", enabled: false },
                    { tag: "trailing blank", text: "DELETE ", enabled: false },
                    { tag: "the word", text: "DELETE", enabled: true }];
        }
        function test_account_deletion_needs_the_exact_word(data) {
            make(function (c) { c.auth.email = "ada@example.com"; });
            openDeletion();
            compare(item("deleteAccountEmail").text, "ada@example.com");
            item("deleteAccountConfirmation").text = data.text;
            compare(item("deleteAccountConfirmButton").enabled, data.enabled);
        }

        function test_account_deletion_refused_then_accepted() {
            make(function (c) { c.auth.accountLabel = "Ada"; });
            openDeletion();
            compare(item("deleteAccountEmail").text, "Ada");
            item("deleteAccountConfirmation").text = "DELETE";
            mouseClick(item("deleteAccountConfirmButton"));
            compare(fake.countOf("deleteAccount"), 1);
            fake.authBusy = true;
            verify(!item("deleteAccountConfirmation").enabled);
            verify(!item("deleteAccountCancelButton").enabled);
            verify(item("deleteAccountConfirmButton").loading);
            keyClick(Qt.Key_Escape);
            verify(item("deleteAccountDialog").opened);
            fake.authBusy = false;
            fake.fail("auth", "Nuvel could not delete the account.");
            verify(item("deleteAccountError").visible);
            compare(item("deleteAccountError").text, "Nuvel could not delete the account.");
            compare(item("deleteAccountConfirmation").text, "DELETE");
            // Reopened, the dialog starts over. The error line moved the buttons: they are clicked where the
            // next frame draws them.
            waitForRendering(item("deleteAccountDialog").contentItem);
            mouseClick(item("deleteAccountCancelButton"));
            tryCompare(item("deleteAccountDialog"), "visible", false);
            mouseClick(item("accountDeleteButton"));
            tryCompare(item("deleteAccountDialog"), "opened", true);
            compare(item("deleteAccountConfirmation").text, "");
            verify(!item("deleteAccountError").visible);
            item("deleteAccountConfirmation").text = "DELETE";
            mouseClick(item("deleteAccountConfirmButton"));
            fake.authBusy = true;
            fake.authBusy = false;
            fake.auth.state = "signed_out";
            tryCompare(item("deleteAccountDialog"), "visible", false);
        }

        function test_the_dialog_closes_when_the_address_changes() {
            make(function (c) { c.auth.email = "ada@example.com"; });
            openDeletion();
            fake.auth.email = "bea@example.com";
            tryCompare(item("deleteAccountDialog"), "visible", false);
        }

        function test_account_commands_wait_for_a_settings_save() {
            make(function (c) { c.auth.email = "ada@example.com"; });
            page.selectCategory(6);
            compare(item("accountEmailLabel").text, "ada@example.com");
            mouseClick(item("accountSignOutButton"));
            compare(fake.countOf("signOut"), 1);
            fake.settingsBusy = true;
            verify(!item("accountSignOutButton").enabled);
            verify(!item("accountDeleteButton").enabled);
        }

        function test_a_focused_control_out_of_view_is_brought_back() {
            make();
            page.anchors.fill = undefined;
            page.width = 1280;
            page.height = 420;
            page.selectCategory(1);
            const view = item("settingsCompanionSection");
            waitForRendering(page);
            verify(view.contentHeight > view.height);
            const target = item("settingsShowCharacterControls");
            target.forceActiveFocus(Qt.TabFocusReason);
            tryVerify(function () { return view.contentY > 0; });
            const bottom = target.mapToItem(view, 0, 0).y + target.height;
            fuzzyCompare(bottom, view.height - 8, 1);
            // One already in view with its clearance moves nothing.
            const shown = view.contentY;
            item("settingsOpenWithLayout").forceActiveFocus(Qt.TabFocusReason);
            wait(0);
            compare(view.contentY, shown);
        }

        function makeWindow() {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.appUpdate.state = "current";
            fake.content.state = "ready";
            fake.activeCharacter = "lorin";
            fake.characters.items = [{ id: "lorin", name: "Lorin" }];
            fake.settings.appearance = "dark";
            fake.settings.onboardingLayoutComplete = true;
            fake.settings.revision = 1;
            fake.auth.state = "signed_in";
            const win = createTemporaryObject(windowComponent, testCase, { controller: fake });
            win.screenList = [{ name: "MAIN", virtualX: 0, virtualY: 0, width: 1920, height: 1080,
                                devicePixelRatio: 1 }];
            win.currentScreen = null;
            waitForRendering(win.contentItem);
            win.routeIndex = 3;
            page = findChild(win, "settingsPage");
            return win;
        }

        // The theme follows the model from the moment of the save, and an unconfirmed save puts it back.
        function test_the_window_repaints_with_the_saved_theme() {
            const win = makeWindow();
            compare(Qt.colorEqual(win.color, "#0e0e0e"), true);
            choose("settingsAppearanceMode", "light");
            compare(Qt.colorEqual(win.color, "#0e0e0e"), true);
            mouseClick(item("settingsApplyButton"));
            verify(!Theme.dark);
            verify(Qt.colorEqual(win.color, "#f5f5f5"));
            runSave(true);
            verify(Qt.colorEqual(win.color, "#f5f5f5"));
            choose("settingsAppearanceMode", "dark");
            mouseClick(item("settingsApplyButton"));
            verify(Qt.colorEqual(win.color, "#0e0e0e"));
            runSave(false);
            tryCompare(page, "saveFailed", true);
            verify(Qt.colorEqual(win.color, "#f5f5f5"));
            fake.settings.appearance = "dark";
        }

        function test_the_back_button_asks_before_dropping_edits() {
            const win = makeWindow();
            choose("settingsVisionMode", "screen");
            mouseClick(findChild(win, "returnHomeButton"));
            tryCompare(item("settingsLeaveDialog"), "opened", true);
            compare(win.routeIndex, 3);
            mouseClick(item("settingsDiscardAndLeaveButton"));
            compare(win.routeIndex, 0);
            compare(fake.settings.visionMode, "off");
        }

        function test_a_confirmed_save_sets_the_home_layout() {
            const win = makeWindow();
            page.selectCategory(1);
            mouseClick(item("settingsSplitRight"));
            mouseClick(item("settingsApplyButton"));
            runSave(true);
            compare(win.sessionLayoutMode, "split_chat_right");
        }
    }
}

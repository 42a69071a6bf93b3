import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Nuvel.Desktop

// The launcher's settings: four editing sections, support and account. The settings model is both the
// confirmed state and the transport of an edit: the editor controls hold the user's changes, a save writes
// them into the model and asks the controller to persist it, and only a new revision of the model confirms
// the save. The page keeps the last confirmed values so that an unconfirmed save puts the model back.
FocusScope {
    id: settingsPage
    objectName: "settingsPage"

    required property var controller

    // The editors and dialogs the page reads and drives, from the parts that hold them.
    readonly property alias appearanceMode: generalSection.appearanceMode
    readonly property alias deleteConfirmation: deleteDialog.deleteConfirmation
    readonly property alias languageField: generalSection.languageField
    readonly property alias micMode: voiceSection.micMode
    readonly property alias microphone: voiceSection.microphone
    readonly property alias openWithLayout: companionSection.openWithLayout
    readonly property alias physicsQuality: generalSection.physicsQuality
    readonly property alias rememberPerCharacter: companionSection.rememberPerCharacter
    readonly property alias showCharacterControls: companionSection.showCharacterControls
    readonly property alias skipPermissions: privacySection.skipPermissions
    readonly property alias speaker: voiceSection.speaker
    readonly property alias startOnOpen: generalSection.startOnOpen
    readonly property alias visionMode: privacySection.visionMode

    property int categoryIndex: 0
    readonly property bool compactNavigation: width < 1000
    property bool initialized: false
    property bool dirty: false
    property var confirmedSettings: ({})
    property bool saveSubmitted: false
    property bool saveFailed: false
    property string selectedLayout: "companion_focus"
    property string layoutMapJson: "{}"
    // The chosen devices by name: a saved device that is not connected now keeps an entry of its own, so
    // the form still shows it and a save keeps it.
    property string microphoneName: "System default"
    property string speakerName: "System default"
    // The user agreed, in this edit, to let the microphone listen all the time.
    property bool openMicConsentGiven: false

    readonly property var settingsModel: controller ? controller.settings : null
    readonly property bool settingsBusy: controller ? controller.settingsBusy === true : false
    readonly property bool diagnosticsBusy: controller ? controller.diagnosticsBusy === true : false
    readonly property bool authBusy: controller ? controller.authBusy === true : false
    readonly property var authModel: controller ? controller.auth : null
    readonly property var audioEndpoints: settingsModel && settingsModel.audioEndpoints ? settingsModel.audioEndpoints
                                                                                        : ({})
    readonly property var speechModel: settingsModel && settingsModel.speechModel ? settingsModel.speechModel : ({})
    // A status that says the model is missing (not "ready", and known: none while it is being checked).
    readonly property bool speechModelMissing: speechModel.state !== undefined && speechModel.state !== "ready"
    readonly property var contentModel: controller && controller.content ? controller.content : null
    readonly property bool speechModelOffered: contentModel !== null && contentModel.speechModelOffered === true
    readonly property bool contentBusy: contentModel !== null
                                        && ["checking", "downloading"].indexOf(contentModel.state) >= 0
    readonly property string lastExportPath: controller && controller.diagnostics && controller.diagnostics.lastExportPath
                                             ? controller.diagnostics.lastExportPath : ""
    readonly property string runtimeState: controller && controller.runtimeStatus && controller.runtimeStatus.state
                                           ? controller.runtimeStatus.state : ""
    readonly property var editedKeys: ["language", "micMode", "micDevice", "speakerDevice", "visionMode",
        "skipAllPermissions", "startOverlayOnOpen", "physicsQuality", "appearance", "screenLayout",
        "layoutByCharacterJson", "rememberLayoutPerCharacter", "openWithSelectedLayout", "showCharacterControls",
        "onboardingLayoutComplete"]
    // Put back with the edited keys when a save is not confirmed, since the open-microphone consent rides on
    // the same save.
    readonly property var restoredKeys: editedKeys.concat(["openMicConsentAccepted"])
    readonly property var sectionOrder: [0, 1, 2, 3, 5, 6]
    readonly property var sideListOrder: [0, 1, 2, 3, 6, 5]
    readonly property string pageTitle: sectionTitle(categoryIndex)
    readonly property string pageDescription: sectionDescription(categoryIndex)
    readonly property string footerText: settingsBusy ? qsTr("Saving changes…")
                                                      : saveFailed ? qsTr("Changes weren’t saved")
                                                                   : dirty ? qsTr("Unsaved changes")
                                                                           : qsTr("All changes saved")
    readonly property bool footerVisible: categoryIndex <= 3 || dirty
    readonly property string runtimeLabel: runtimeState === "running" ? qsTr("Running")
                                           : runtimeState === "starting" ? qsTr("Starting")
                                           : runtimeState === "stopping" ? qsTr("Stopping")
                                           : runtimeState === "crashed" ? qsTr("Needs attention")
                                                                        : qsTr("Not running")
    readonly property string runtimeTone: runtimeState === "running" ? "success"
                                          : runtimeState === "crashed" ? "danger" : "neutral"

    signal closeRequested
    // The account the user asked to delete is gone (the sign-out that follows a confirmed deletion).
    signal accountDeleted
    signal layoutApplied(string layoutMode)

    function sectionTitle(section) {
        switch (section) {
        case 0: return qsTr("General");
        case 1: return qsTr("Companion & chat");
        case 2: return qsTr("Voice");
        case 3: return qsTr("Privacy");
        case 5: return qsTr("Support");
        case 6: return qsTr("Account");
        }
        return "";
    }

    function sectionDescription(section) {
        switch (section) {
        case 0: return qsTr("Make Nuvel feel at home.");
        case 1: return qsTr("Choose how your companion and conversations share the screen.");
        case 2: return qsTr("Set up listening and audio devices.");
        case 3: return qsTr("Choose what your companion can see and do.");
        case 5: return qsTr("Check status and get help troubleshooting.");
        case 6: return qsTr("Your sign-in details.");
        }
        return "";
    }

    function sectionIcon(section) {
        return ({ 0: "settings", 1: "layout", 2: "volume", 3: "lock", 5: "info", 6: "user" })[section];
    }

    function selectCategory(index) {
        categoryIndex = index;
    }

    function requestClose() {
        if (settingsBusy)
            return;
        if (dirty) {
            leaveDialog.open();
            return;
        }
        closeRequested();
    }

    function indexOf(model, value) {
        if (!model || model.length === undefined)
            return 0;
        for (let i = 0; i < model.length; ++i) {
            if (model[i] === value)
                return i;
        }
        return 0;
    }

    function parseLayoutMap(value) {
        try {
            const parsed = JSON.parse(value ? value : "{}");
            if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed))
                return parsed;
        } catch (error) {
        }
        return {};
    }

    function effectiveLayout(settings) {
        const global = settings.screenLayout ? settings.screenLayout : "companion_focus";
        if (!settings.rememberLayoutPerCharacter)
            return global;
        const map = parseLayoutMap(settings.layoutByCharacterJson);
        const character = controller ? controller.activeCharacter : "";
        const own = Object.prototype.hasOwnProperty.call(map, character) ? map[character] : undefined;
        return typeof own === "string" && own !== "" ? own : global;
    }

    function settingsSnapshot() {
        const snapshot = {};
        if (!settingsModel)
            return snapshot;
        for (let i = 0; i < restoredKeys.length; ++i)
            snapshot[restoredKeys[i]] = settingsModel[restoredKeys[i]];
        return snapshot;
    }

    // "System default" first, then each device's name once; an unnamed device adds nothing.
    function endpointNames(endpoints) {
        const names = ["System default"];
        if (!endpoints || endpoints.length === undefined)
            return names;
        for (let i = 0; i < endpoints.length; ++i) {
            const name = endpoints[i] && endpoints[i].name ? String(endpoints[i].name) : "";
            if (name !== "" && names.indexOf(name) < 0)
                names.push(name);
        }
        return names;
    }

    // The device names with the chosen one kept as an entry of its own while it is not connected.
    function deviceEntries(endpoints, chosen) {
        const names = endpointNames(endpoints);
        if (chosen && names.indexOf(chosen) < 0)
            names.push(chosen);
        return names;
    }

    function languageOptions(code) {
        const options = [{ value: "en", label: qsTr("English") }, { value: "ja", label: qsTr("Japanese") }];
        if (code && code !== "en" && code !== "ja")
            options.push({ value: code, label: code });
        return options;
    }

    function markDirty() {
        if (initialized)
            dirty = true;
    }

    function truthOr(value, fallback) {
        return value === undefined || value === null ? fallback : value === true;
    }

    function loadEditor(value) {
        if (!value)
            return;
        initialized = false;
        languageField.text = value.language ? value.language : "en";
        micMode.selectValue(value.micMode ? value.micMode : "push_to_talk");
        visionMode.selectValue(value.visionMode ? value.visionMode : "off");
        physicsQuality.selectValue(value.physicsQuality ? value.physicsQuality : "balanced");
        appearanceMode.selectValue(value.appearance ? value.appearance : "system");
        // Action confirmations stay on unless the user turned them off.
        skipPermissions.checked = truthOr(value.skipAllPermissions, false);
        rememberPerCharacter.checked = truthOr(value.rememberLayoutPerCharacter, true);
        openWithLayout.checked = truthOr(value.openWithSelectedLayout, true);
        showCharacterControls.checked = truthOr(value.showCharacterControls, true);
        startOnOpen.checked = truthOr(value.startOverlayOnOpen, false);
        microphoneName = value.micDevice ? value.micDevice : "System default";
        speakerName = value.speakerDevice ? value.speakerDevice : "System default";
        openMicConsentGiven = false;
        layoutMapJson = value.layoutByCharacterJson ? value.layoutByCharacterJson : "{}";
        selectedLayout = effectiveLayout(value);
        initialized = true;
        dirty = false;
    }

    function applySettings() {
        if (!settingsModel || !(settingsModel.revision > 0))
            return;
        confirmedSettings = settingsSnapshot();
        saveSubmitted = false;
        saveFailed = false;
        loadEditor(confirmedSettings);
    }

    function restoreConfirmedModel() {
        if (!settingsModel)
            return;
        for (const key in confirmedSettings)
            settingsModel[key] = confirmedSettings[key];
    }

    function editedLayoutMap() {
        const map = parseLayoutMap(layoutMapJson);
        const character = controller ? controller.activeCharacter : "";
        if (rememberPerCharacter.checked && character)
            map[character] = selectedLayout;
        return JSON.stringify(map);
    }

    function save() {
        if (settingsBusy || !settingsModel)
            return;
        saveSubmitted = true;
        saveFailed = false;
        const model = settingsModel;
        model.language = languageField.text.trim();
        model.micMode = micMode.currentValue;
        model.micDevice = microphone.currentText;
        model.speakerDevice = speaker.currentText;
        model.visionMode = visionMode.currentValue;
        model.skipAllPermissions = skipPermissions.checked;
        model.startOverlayOnOpen = startOnOpen.checked;
        model.physicsQuality = physicsQuality.currentValue;
        model.appearance = appearanceMode.currentValue;
        model.screenLayout = selectedLayout;
        model.layoutByCharacterJson = editedLayoutMap();
        model.rememberLayoutPerCharacter = rememberPerCharacter.checked;
        model.openWithSelectedLayout = openWithLayout.checked;
        model.showCharacterControls = showCharacterControls.checked;
        model.onboardingLayoutComplete = true;
        if (openMicConsentGiven)
            model.openMicConsentAccepted = true;
        controller.saveSettings();
        Qt.callLater(checkSaveResult);
    }

    function checkSaveResult() {
        if (!saveSubmitted || settingsBusy)
            return;
        restoreConfirmedModel();
        saveSubmitted = false;
        saveFailed = true;
    }

    function discardChanges() {
        if (settingsBusy)
            return;
        restoreConfirmedModel();
        loadEditor(confirmedSettings);
        saveSubmitted = false;
        saveFailed = false;
    }

    function resetCurrentPage() {
        initialized = false;
        switch (categoryIndex) {
        case 0:
            languageField.text = "en";
            startOnOpen.checked = false;
            physicsQuality.selectValue("balanced");
            appearanceMode.selectValue("system");
            break;
        case 1:
            selectedLayout = "companion_focus";
            rememberPerCharacter.checked = true;
            openWithLayout.checked = true;
            showCharacterControls.checked = true;
            break;
        case 2:
            micMode.selectValue("push_to_talk");
            microphoneName = "System default";
            speakerName = "System default";
            break;
        case 3:
            visionMode.selectValue("off");
            // The default keeps action confirmations on.
            skipPermissions.checked = false;
            break;
        }
        initialized = true;
        dirty = true;
    }

    // Open microphone listens all the time: it takes the user's consent, and without it the choice stays
    // push to talk.
    function chooseMicMode() {
        if (micMode.currentValue !== "open_mic")
            return;
        const accepted = openMicConsentGiven || (settingsModel && settingsModel.openMicConsentAccepted === true);
        if (!accepted)
            openMicConsentDialog.open();
    }

    function acceptOpenMic() {
        openMicConsentGiven = true;
        openMicConsentDialog.close();
    }

    function declineOpenMic() {
        micMode.selectValue("push_to_talk");
        openMicConsentDialog.close();
    }

    function refreshExtras() {
        if (controller && !diagnosticsBusy)
            controller.loadSettingsExtras();
    }

    function revealFocusedControl() {
        const window = settingsPage.Window.window;
        const item = window ? window.activeFocusItem : null;
        if (!item)
            return;
        for (let i = 0; i < sections.children.length; ++i) {
            const scroller = sections.children[i];
            if (scroller.visible && scroller.revealItem)
                scroller.revealItem(item);
        }
    }

    function openDeleteDialog() {
        deleteDialog.accountEmail = authModel && authModel.email ? authModel.email
                                    : authModel && authModel.accountLabel ? authModel.accountLabel : "";
        deleteDialog.submitted = false;
        deleteConfirmation.text = "";
        deleteDialog.open();
    }

    function confirmDeletion() {
        if (deleteConfirmation.text !== "DELETE" || authBusy)
            return;
        deleteDialog.submitted = true;
        controller.deleteAccount();
    }

    Component.onCompleted: {
        applySettings();
        refreshExtras();
    }
    onVisibleChanged: {
        if (visible)
            refreshExtras();
    }

    Connections {
        target: settingsPage.settingsModel
        function onRevisionChanged() {
            if (settingsPage.saveSubmitted) {
                settingsPage.applySettings();
                settingsPage.layoutApplied(settingsPage.selectedLayout);
                return;
            }
            settingsPage.confirmedSettings = settingsPage.settingsSnapshot();
            if (!settingsPage.dirty)
                settingsPage.loadEditor(settingsPage.confirmedSettings);
        }
    }

    Connections {
        target: settingsPage.controller
        function onSettingsBusyChanged() {
            if (!settingsPage.controller.settingsBusy && settingsPage.saveSubmitted)
                Qt.callLater(settingsPage.checkSaveResult);
        }
        function onActiveCharacterChanged() {
            if (settingsPage.initialized && !settingsPage.dirty && settingsPage.settingsModel)
                settingsPage.selectedLayout = settingsPage.effectiveLayout(settingsPage.settingsModel);
        }
    }

    // A download of the required files started here ends on the download screen; the card then shows the
    // model's new state.
    Connections {
        target: settingsPage.contentModel
        ignoreUnknownSignals: true
        function onStateChanged() {
            if (settingsPage.contentModel.state === "ready" && settingsPage.visible)
                settingsPage.refreshExtras();
        }
    }

    Connections {
        target: settingsPage.authModel
        function onStateChanged() {
            if (settingsPage.authModel.state !== "signed_out")
                return;
            const deleted = deleteDialog.submitted;
            deleteDialog.submitted = false;
            deleteDialog.close();
            if (deleted)
                settingsPage.accountDeleted();
        }
        function onEmailChanged() {
            deleteDialog.close();
        }
    }

    Connections {
        target: settingsPage.Window.window
        function onActiveFocusItemChanged() {
            Qt.callLater(settingsPage.revealFocusedControl);
        }
    }

    Rectangle {
        id: frame
        objectName: "settingsFrame"
        anchors.fill: parent
        anchors.margins: Theme.spaceXl
        color: Theme.canvasTop
        radius: Theme.radiusMedium
        border.width: 1
        border.color: Theme.border

        RowLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0

            SettingsSideList {
                id: sideList
                page: settingsPage
            }

            Rectangle {
                visible: !settingsPage.compactNavigation
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                color: Theme.border
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                SettingsCompactNavigation {
                    id: compactNavigationRow
                    page: settingsPage
                }

                SettingsSectionHeading {
                    id: sectionHeading
                    page: settingsPage
                }

                StackLayout {
                    id: sections
                    objectName: "settingsPages"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 0
                    currentIndex: settingsPage.sectionOrder.indexOf(settingsPage.categoryIndex)

                    SettingsGeneralSection {
                        id: generalSection
                        page: settingsPage
                    }

                    SettingsCompanionSection {
                        id: companionSection
                        page: settingsPage
                    }

                    SettingsVoiceSection {
                        id: voiceSection
                        page: settingsPage
                    }

                    SettingsPrivacySection {
                        id: privacySection
                        page: settingsPage
                    }

                    SettingsSupportSection {
                        id: supportSection
                        page: settingsPage
                    }

                    SettingsAccountSection {
                        id: accountSection
                        page: settingsPage
                    }
                }

                SettingsFooter {
                    id: footer
                    page: settingsPage
                }
            }
        }
    }

    SettingsLeaveDialog {
        id: leaveDialog
        page: settingsPage
    }

    SettingsOpenMicConsentDialog {
        id: openMicConsentDialog
        page: settingsPage
    }

    SettingsDeleteAccountDialog {
        id: deleteDialog
        page: settingsPage
    }
}

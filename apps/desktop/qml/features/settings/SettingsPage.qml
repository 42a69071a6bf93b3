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

            Item {
                objectName: "settingsSideList"
                visible: !settingsPage.compactNavigation
                Layout.preferredWidth: 226
                Layout.fillHeight: true

                Text {
                    id: preferencesHeading
                    x: 22
                    y: 30
                    text: qsTr("PREFERENCES")
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption
                    font.letterSpacing: 2
                    color: Theme.muted
                }
                Column {
                    anchors.top: preferencesHeading.bottom
                    anchors.topMargin: 22
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: Theme.spaceMd
                    anchors.rightMargin: Theme.spaceMd
                    spacing: 5

                    Repeater {
                        model: settingsPage.sideListOrder
                        delegate: CategoryButton {
                            required property int modelData
                            objectName: "settingsCategory" + modelData
                            page: settingsPage
                            section: modelData
                            iconName: settingsPage.sectionIcon(modelData)
                        }
                    }
                }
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

                RowLayout {
                    objectName: "settingsCompactNavigation"
                    visible: settingsPage.compactNavigation
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.spaceXl
                    Layout.rightMargin: Theme.spaceXl
                    Layout.topMargin: Theme.spaceMd

                    Text {
                        text: qsTr("SECTION")
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeCaption
                        font.letterSpacing: 1.5
                        color: Theme.muted
                    }
                    Item { Layout.fillWidth: true }
                    SettingsCombo {
                        id: sectionSelector
                        objectName: "settingsSectionSelector"
                        page: settingsPage
                        editsSetting: false
                        Layout.preferredWidth: 260
                        width: 260
                        options: settingsPage.sectionOrder.map(function (section) {
                            return { value: section, label: settingsPage.sectionTitle(section) };
                        })
                        currentIndex: settingsPage.sectionOrder.indexOf(settingsPage.categoryIndex)
                        Accessible.name: qsTr("Settings section")
                        onActivated: settingsPage.selectCategory(currentValue)
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: settingsPage.compactNavigation ? 16 : 24
                    spacing: 5

                    Text {
                        objectName: "settingsPageTitle"
                        Layout.fillWidth: true
                        text: settingsPage.pageTitle
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeHeadline
                        font.bold: true
                        color: Theme.ink
                    }
                    Text {
                        objectName: "settingsPageDescription"
                        Layout.fillWidth: true
                        text: settingsPage.pageDescription
                        wrapMode: Text.WordWrap
                        font.family: Theme.fontFamily
                        color: Theme.muted
                    }
                }

                StackLayout {
                    id: sections
                    objectName: "settingsPages"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 0
                    currentIndex: settingsPage.sectionOrder.indexOf(settingsPage.categoryIndex)

                    SettingsScrollView {
                        objectName: "settingsGeneralSection"
                        spacing: Theme.spaceXs

                        SectionTitle { text: qsTr("Everyday preferences") }
                        SettingRow {
                            title: qsTr("Language")
                            description: qsTr("Choose your preferred language.")
                            SettingsCombo {
                                id: languageField
                                objectName: "settingsLanguage"
                                page: settingsPage
                                property string text: "en"
                                Accessible.name: qsTr("Language")
                                function follow() {
                                    options = settingsPage.languageOptions(text);
                                    selectValue(text);
                                }
                                onTextChanged: follow()
                                Component.onCompleted: follow()
                                onActivated: text = currentValue
                            }
                        }
                        SettingRow {
                            title: qsTr("Open overlay on launch")
                            description: qsTr("Bring your companion onto the desktop when Nuvel opens.")
                            controlWidth: 52
                            SettingsSwitch {
                                id: startOnOpen
                                objectName: "settingsStartOverlay"
                                page: settingsPage
                                Accessible.name: qsTr("Launch overlay when Nuvel opens")
                            }
                        }
                        SectionTitle { text: qsTr("Appearance & performance") }
                        SettingRow {
                            title: qsTr("App theme")
                            description: qsTr("Choose light, dark, or follow your system.")
                            SettingsCombo {
                                id: appearanceMode
                                objectName: "settingsAppearanceMode"
                                page: settingsPage
                                options: [{ value: "system", label: qsTr("System") },
                                    { value: "dark", label: qsTr("Dark") }, { value: "light", label: qsTr("Light") }]
                                Accessible.name: qsTr("Appearance")
                            }
                        }
                        SettingRow {
                            title: qsTr("Animation quality")
                            description: qsTr("Balance smooth character motion and battery use.")
                            SettingsCombo {
                                id: physicsQuality
                                objectName: "settingsPhysicsQuality"
                                page: settingsPage
                                options: [{ value: "balanced", label: qsTr("Balanced") },
                                    { value: "high", label: qsTr("High quality (2K)") },
                                    { value: "battery_saver", label: qsTr("Battery saver") }]
                                Accessible.name: qsTr("Rendering quality")
                            }
                        }
                        Item { width: 1; height: 20 }
                    }

                    SettingsScrollView {
                        objectName: "settingsCompanionSection"
                        spacing: Theme.spaceSm

                        SectionTitle { text: qsTr("Preferred layout") }
                        RowLayout {
                            width: parent.width
                            spacing: Theme.spaceMd
                            LayoutChoice {
                                objectName: "settingsCompanionFocus"
                                page: settingsPage
                                mode: "companion_focus"
                                title: qsTr("Companion focus")
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                            }
                            LayoutChoice {
                                objectName: "settingsSplitRight"
                                page: settingsPage
                                mode: "split_chat_right"
                                title: qsTr("Chat right")
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                            }
                            LayoutChoice {
                                objectName: "settingsSplitLeft"
                                page: settingsPage
                                mode: "split_chat_left"
                                title: qsTr("Chat left")
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                            }
                        }
                        Text {
                            width: parent.width
                            topPadding: Theme.spaceSm
                            wrapMode: Text.WordWrap
                            text: qsTr("In chat, drag the divider to adjust the space on either side.")
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBody
                            color: Theme.muted
                        }
                        SettingRow {
                            title: qsTr("Remember for each companion")
                            description: qsTr("Each companion can have a different layout.")
                            controlWidth: 52
                            SettingsSwitch {
                                id: rememberPerCharacter
                                objectName: "settingsRememberLayout"
                                page: settingsPage
                                checked: true
                                Accessible.name: qsTr("Remember layout per companion")
                            }
                        }
                        SettingRow {
                            title: qsTr("Start with this layout")
                            description: qsTr("Use your preferred layout when you open Nuvel.")
                            controlWidth: 52
                            SettingsSwitch {
                                id: openWithLayout
                                objectName: "settingsOpenWithLayout"
                                page: settingsPage
                                checked: true
                                Accessible.name: qsTr("Open with this layout")
                            }
                        }
                        SettingRow {
                            title: qsTr("Show character controls")
                            description: qsTr("Keep zoom and framing controls visible.")
                            controlWidth: 52
                            SettingsSwitch {
                                id: showCharacterControls
                                objectName: "settingsShowCharacterControls"
                                page: settingsPage
                                checked: true
                                Accessible.name: qsTr("Show character controls")
                            }
                        }
                        Item { width: 1; height: 20 }
                    }

                    SettingsScrollView {
                        objectName: "settingsVoiceSection"
                        spacing: Theme.spaceXs

                        SectionTitle { text: qsTr("Listening & devices") }
                        SettingRow {
                            objectName: "settingsMicModeRow"
                            title: qsTr("Listening mode")
                            description: micMode.currentValue === "open_mic"
                                         ? qsTr("Listen while your desktop companion is running.")
                                         : qsTr("Hold Ctrl to speak. Release to mute.")
                            SettingsCombo {
                                id: micMode
                                objectName: "settingsMicMode"
                                page: settingsPage
                                options: [{ value: "push_to_talk", label: qsTr("Push to talk") },
                                    { value: "open_mic", label: qsTr("Open microphone") }]
                                Accessible.name: qsTr("Listening mode")
                                onActivated: settingsPage.chooseMicMode()
                            }
                        }
                        SettingRow {
                            title: qsTr("Microphone")
                            controlWidth: 290
                            SettingsCombo {
                                id: microphone
                                objectName: "settingsMicrophone"
                                page: settingsPage
                                model: settingsPage.deviceEntries(settingsPage.audioEndpoints.inputs, settingsPage.microphoneName)
                                Accessible.name: qsTr("Microphone")
                                onModelChanged: currentIndex = settingsPage.indexOf(model, settingsPage.microphoneName)
                                onActivated: settingsPage.microphoneName = currentText
                                Connections {
                                    target: settingsPage
                                    function onMicrophoneNameChanged() {
                                        microphone.currentIndex = settingsPage.indexOf(microphone.model, settingsPage.microphoneName);
                                    }
                                }
                            }
                        }
                        SettingRow {
                            title: qsTr("Speaker")
                            controlWidth: 290
                            SettingsCombo {
                                id: speaker
                                objectName: "settingsSpeaker"
                                page: settingsPage
                                model: settingsPage.deviceEntries(settingsPage.audioEndpoints.outputs, settingsPage.speakerName)
                                Accessible.name: qsTr("Speaker")
                                onModelChanged: currentIndex = settingsPage.indexOf(model, settingsPage.speakerName)
                                onActivated: settingsPage.speakerName = currentText
                                Connections {
                                    target: settingsPage
                                    function onSpeakerNameChanged() {
                                        speaker.currentIndex = settingsPage.indexOf(speaker.model, settingsPage.speakerName);
                                    }
                                }
                            }
                        }
                        SectionTitle { text: qsTr("Local speech") }
                        SettingsCard {
                            RowLayout {
                                width: parent.width
                                spacing: Theme.spaceMd
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: Theme.spaceXs
                                    SettingsLabel {
                                        Layout.fillWidth: true
                                        text: qsTr("English speech model")
                                        font.weight: Font.DemiBold
                                    }
                                    SettingsLabel {
                                        objectName: "settingsSpeechModelStatus"
                                        Layout.fillWidth: true
                                        color: Theme.muted
                                        text: settingsPage.speechModel.message ? settingsPage.speechModel.message
                                                                       : qsTr("Checking local model…")
                                    }
                                }
                                SettingsButton {
                                    objectName: "settingsRemoveSpeechModel"
                                    kind: "secondary"
                                    text: qsTr("Remove model")
                                    visible: settingsPage.speechModel.state === "ready"
                                    enabled: !settingsPage.settingsBusy
                                    onClicked: settingsPage.controller.removeSpeechModel()
                                }
                                // The download screen's own flow: it shows the download and its progress.
                                SettingsButton {
                                    objectName: "settingsDownloadSpeechModel"
                                    text: qsTr("Download model")
                                    visible: settingsPage.speechModelMissing && settingsPage.speechModelOffered
                                    enabled: !settingsPage.contentBusy
                                    onClicked: settingsPage.controller.downloadContent()
                                }
                            }
                            // Voice is the one road that needs the model; the card says so, and how to get it.
                            SettingsLabel {
                                objectName: "settingsSpeechModelNeed"
                                visible: settingsPage.speechModelMissing
                                Layout.fillWidth: true
                                color: Theme.muted
                                font.pixelSize: Theme.fontSizeBody
                                text: settingsPage.speechModelOffered
                                      ? qsTr("Voice needs this model. Download it to talk with your companion; typed chat works without it.")
                                      : qsTr("Voice needs this model, and Nuvel does not offer it for download yet. Typed chat works without it; once Nuvel offers the model, you can download it here.")
                            }
                        }
                        Item { width: 1; height: 20 }
                    }

                    SettingsScrollView {
                        objectName: "settingsPrivacySection"
                        spacing: Theme.spaceXs

                        SectionTitle { text: qsTr("Context & actions") }
                        SettingRow {
                            title: qsTr("Visual context")
                            description: qsTr("Allow screen or camera context, or keep visual access off.")
                            SettingsCombo {
                                id: visionMode
                                objectName: "settingsVisionMode"
                                page: settingsPage
                                options: [{ value: "off", label: qsTr("Off") }, { value: "screen", label: qsTr("Screen") },
                                    { value: "camera", label: qsTr("Camera") }]
                                Accessible.name: qsTr("Visual context")
                            }
                        }
                        SettingRow {
                            title: qsTr("Skip action confirmations")
                            description: qsTr("Let configured actions run without asking each time. System permissions still apply.")
                            controlWidth: 52
                            SettingsSwitch {
                                id: skipPermissions
                                objectName: "settingsSkipConfirmations"
                                page: settingsPage
                                Accessible.name: qsTr("Allow configured actions without confirmation")
                            }
                        }
                        Item { width: 1; height: 20 }
                    }

                    SettingsScrollView {
                        objectName: "settingsSupportSection"
                        spacing: Theme.spaceLg

                        SettingsCard {
                            RowLayout {
                                width: parent.width
                                SettingsLabel {
                                    Layout.fillWidth: true
                                    text: qsTr("Desktop companion")
                                    font.weight: Font.DemiBold
                                }
                                StatusPill {
                                    objectName: "settingsRuntimeState"
                                    text: settingsPage.runtimeLabel
                                    tone: settingsPage.runtimeTone
                                }
                            }
                        }
                        SettingsCard {
                            SettingsLabel {
                                text: qsTr("Logs & diagnostics")
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                            }
                            SettingsLabel {
                                objectName: "settingsLogsText"
                                color: Theme.muted
                                text: settingsPage.controller && settingsPage.controller.diagnostics
                                      && settingsPage.controller.diagnostics.logsAvailable
                                      ? qsTr("Open local logs or export a report to help troubleshoot a problem.")
                                      : qsTr("No local logs yet. You can still export a diagnostic report.")
                            }
                            SettingsLabel {
                                color: Theme.muted
                                font.pixelSize: Theme.fontSizeBody
                                text: qsTr("Exports leave out tokens, conversations, and screen captures.")
                            }
                            RowLayout {
                                width: parent.width
                                spacing: Theme.spaceMd
                                SettingsButton {
                                    objectName: "settingsOpenLogs"
                                    kind: "secondary"
                                    text: qsTr("Open logs")
                                    enabled: !settingsPage.diagnosticsBusy
                                    onClicked: settingsPage.controller.openLogsFolder()
                                }
                                SettingsButton {
                                    objectName: "settingsExportDiagnostics"
                                    kind: "secondary"
                                    text: qsTr("Export diagnostics")
                                    enabled: !settingsPage.diagnosticsBusy
                                    loading: settingsPage.diagnosticsBusy && settingsPage.controller
                                             && settingsPage.controller.status === "Exporting diagnostics"
                                    onClicked: settingsPage.controller.exportDiagnostics()
                                }
                                Item { Layout.fillWidth: true }
                                SettingsButton {
                                    objectName: "settingsRefreshDiagnostics"
                                    kind: "ghost"
                                    iconName: "refresh"
                                    text: qsTr("Refresh")
                                    enabled: !settingsPage.diagnosticsBusy
                                    onClicked: settingsPage.controller.refreshDiagnostics()
                                }
                            }
                            // Where the latest report went: an export that ends without a word looks like
                            // none at all.
                            SettingsLabel {
                                objectName: "settingsDiagnosticsExported"
                                visible: settingsPage.lastExportPath !== ""
                                font.pixelSize: Theme.fontSizeBody
                                wrapMode: Text.WrapAnywhere
                                text: qsTr("Diagnostic report saved: %1").arg(settingsPage.lastExportPath)
                            }
                        }
                        Item { width: 1; height: 20 }
                    }

                    SettingsScrollView {
                        objectName: "settingsAccountSection"
                        spacing: Theme.spaceLg

                        SettingsCard {
                            objectName: "accountDetailsCard"
                            RowLayout {
                                width: parent.width
                                spacing: Theme.spaceMd
                                NuvelIcon {
                                    Layout.preferredWidth: 24
                                    Layout.preferredHeight: 24
                                    kind: "user"
                                    color: Theme.accent
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    SettingsLabel {
                                        Layout.fillWidth: true
                                        text: qsTr("Signed in")
                                        font.weight: Font.DemiBold
                                    }
                                    SettingsLabel {
                                        objectName: "accountEmailLabel"
                                        Layout.fillWidth: true
                                        color: Theme.muted
                                        text: settingsPage.authModel && settingsPage.authModel.email ? settingsPage.authModel.email
                                              : settingsPage.authModel && settingsPage.authModel.accountLabel ? settingsPage.authModel.accountLabel
                                                                                               : qsTr("Your Nuvel account")
                                    }
                                }
                                SettingsButton {
                                    objectName: "accountSignOutButton"
                                    kind: "secondary"
                                    text: qsTr("Sign out")
                                    enabled: !settingsPage.authBusy && !settingsPage.settingsBusy
                                    onClicked: settingsPage.controller.signOut()
                                }
                            }
                        }
                        SettingsCard {
                            objectName: "accountDeletionCard"
                            SettingsLabel {
                                text: qsTr("Delete account")
                                font.pixelSize: Theme.fontSizeTitle
                                font.weight: Theme.weightBold
                            }
                            SettingsLabel {
                                color: Theme.muted
                                text: qsTr("Deleting your account removes it and its conversation history on all your devices. This cannot be undone.")
                            }
                            SettingsButton {
                                objectName: "accountDeleteButton"
                                kind: "danger"
                                text: qsTr("Delete account…")
                                enabled: !settingsPage.authBusy && !settingsPage.settingsBusy
                                onClicked: settingsPage.openDeleteDialog()
                            }
                        }
                        Item { width: 1; height: 20 }
                    }
                }

                Rectangle {
                    id: footer
                    objectName: "settingsFooter"
                    visible: settingsPage.footerVisible
                    Layout.fillWidth: true
                    Layout.preferredHeight: 76
                    color: Theme.panelFooter
                    radius: 0

                    Rectangle {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        height: 1
                        color: Theme.border
                    }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spaceXl
                        anchors.rightMargin: Theme.spaceXl
                        spacing: Theme.spaceMd

                        Rectangle {
                            objectName: "settingsFooterDot"
                            Layout.preferredWidth: 6
                            Layout.preferredHeight: 6
                            radius: 3
                            color: settingsPage.dirty ? Theme.accent : Theme.muted
                        }
                        Text {
                            objectName: "settingsFooterText"
                            Layout.fillWidth: true
                            text: settingsPage.footerText
                            elide: Text.ElideRight
                            font.family: Theme.fontFamily
                            color: Theme.muted
                        }
                        SettingsButton {
                            objectName: "settingsResetButton"
                            kind: "ghost"
                            text: qsTr("Reset section")
                            visible: !settingsPage.dirty
                            enabled: !settingsPage.settingsBusy
                            onClicked: settingsPage.resetCurrentPage()
                        }
                        SettingsButton {
                            objectName: "settingsDiscardButton"
                            kind: "ghost"
                            text: qsTr("Discard")
                            visible: settingsPage.dirty
                            enabled: !settingsPage.settingsBusy
                            onClicked: settingsPage.discardChanges()
                        }
                        SettingsButton {
                            objectName: "settingsApplyButton"
                            iconName: "check"
                            text: qsTr("Save changes")
                            loading: settingsPage.settingsBusy
                            enabled: !settingsPage.settingsBusy && settingsPage.dirty && languageField.text.trim() !== ""
                            onClicked: settingsPage.save()
                        }
                    }
                }
            }
        }
    }

    NuvelDialogFrame {
        id: leaveDialog
        objectName: "settingsLeaveDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, settingsPage.width - 48)
        padding: Theme.spaceXl
        modal: true
        closePolicy: Popup.CloseOnEscape
        fill: Theme.canvasTop
        cornerRadius: 8

        ColumnLayout {
            width: parent.width
            spacing: Theme.spaceLg

            Text {
                Layout.fillWidth: true
                text: qsTr("Leave without saving?")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: 22
                font.bold: true
                color: Theme.ink
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("Keep editing to save your changes, or discard them and return Home.")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                color: Theme.muted
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsButton {
                    objectName: "settingsDiscardAndLeaveButton"
                    kind: "secondary"
                    text: qsTr("Discard & leave")
                    enabled: !settingsPage.settingsBusy
                    onClicked: {
                        settingsPage.discardChanges();
                        leaveDialog.close();
                        settingsPage.closeRequested();
                    }
                }
                Item { Layout.fillWidth: true }
                SettingsButton {
                    objectName: "settingsKeepEditingButton"
                    text: qsTr("Keep editing")
                    onClicked: leaveDialog.close()
                }
            }
        }
    }

    NuvelDialogFrame {
        id: openMicConsentDialog
        objectName: "openMicConsentDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, settingsPage.width - 48)
        padding: Theme.spaceXl
        modal: true
        closePolicy: Popup.CloseOnEscape
        // Closing it any other way than by agreeing keeps push to talk.
        onClosed: {
            if (!settingsPage.openMicConsentGiven && !(settingsPage.settingsModel && settingsPage.settingsModel.openMicConsentAccepted))
                micMode.selectValue("push_to_talk");
        }
        fill: Theme.canvasTop
        cornerRadius: Theme.radiusMedium

        ColumnLayout {
            width: parent.width
            spacing: Theme.spaceLg

            Text {
                Layout.fillWidth: true
                text: qsTr("Let your companion listen all the time?")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: 22
                font.bold: true
                color: Theme.ink
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("With open microphone, Nuvel listens whenever your desktop companion is running, without you holding a key. What it hears is sent to Nuvel to understand you.")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                color: Theme.muted
            }
            RowLayout {
                Layout.fillWidth: true
                SettingsButton {
                    objectName: "openMicConsentCancelButton"
                    kind: "secondary"
                    text: qsTr("Keep push to talk")
                    onClicked: settingsPage.declineOpenMic()
                }
                Item { Layout.fillWidth: true }
                SettingsButton {
                    objectName: "openMicConsentAcceptButton"
                    text: qsTr("Use open microphone")
                    onClicked: settingsPage.acceptOpenMic()
                }
            }
        }
    }

    NuvelDialogFrame {
        id: deleteDialog
        objectName: "deleteAccountDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(500, settingsPage.width - 40)
        padding: Theme.spaceXl
        modal: true
        closePolicy: settingsPage.authBusy ? Popup.NoAutoClose : Popup.CloseOnEscape

        property string accountEmail: ""
        property bool submitted: false
        // A deletion asked for and then given up (a failure, then Cancel) is no deletion at a later sign-out.
        onClosed: submitted = false

        fill: Theme.canvasTop
        cornerRadius: Theme.radiusMedium

        ColumnLayout {
            width: parent.width
            spacing: Theme.spaceLg

            Text {
                Layout.fillWidth: true
                text: qsTr("Delete your Nuvel account?")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                font.pixelSize: 24
                font.weight: Theme.weightBold
                color: Theme.ink
            }
            Text {
                objectName: "deleteAccountEmail"
                Layout.fillWidth: true
                text: deleteDialog.accountEmail
                wrapMode: Text.WrapAnywhere
                font.family: Theme.fontFamily
                font.weight: Theme.weightDemi
                color: Theme.ink
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("Your account and conversation history will be removed across devices. This cannot be undone.")
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                color: Theme.muted
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("Type DELETE to confirm.")
                font.family: Theme.fontFamily
                color: Theme.ink
            }
            NuvelTextField {
                id: deleteConfirmation
                objectName: "deleteAccountConfirmation"
                Layout.fillWidth: true
                enabled: !settingsPage.authBusy
                Accessible.name: qsTr("Type DELETE to confirm account deletion")
            }
            Text {
                objectName: "deleteAccountError"
                Layout.fillWidth: true
                visible: deleteDialog.submitted && !settingsPage.authBusy && settingsPage.controller
                         && settingsPage.controller.errorDomain === "auth" && settingsPage.controller.errorMessage !== ""
                text: settingsPage.controller ? settingsPage.controller.errorMessage : ""
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily
                color: Theme.danger
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spaceMd
                SettingsButton {
                    objectName: "deleteAccountCancelButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: "secondary"
                    text: qsTr("Cancel")
                    enabled: !settingsPage.authBusy
                    onClicked: deleteDialog.close()
                }
                SettingsButton {
                    objectName: "deleteAccountConfirmButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: "danger"
                    text: qsTr("Delete account")
                    loading: settingsPage.authBusy
                    enabled: deleteConfirmation.text === "DELETE" && !settingsPage.authBusy
                    onClicked: settingsPage.confirmDeletion()
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// The launcher's account page: sign in, create an account, or verify the account's e-mail address with a
// six-digit code. It talks to the backend only through the controller's account commands and learns their
// outcome from the controller's busy flag, its error text and the account model. The page object lives as
// long as the launcher, so the mode, the name, the e-mail address and the birth date survive a sign-out.
FocusScope {
    id: page
    objectName: "signInPage"

    required property var controller

    // The fields the page reads and drives, from the parts that hold them.
    readonly property alias codeField: verificationBlock.codeField
    readonly property alias confirmField: form.confirmField
    readonly property alias daySelect: form.daySelect
    readonly property alias emailField: form.emailField
    readonly property alias monthSelect: form.monthSelect
    readonly property alias nameField: form.nameField
    readonly property alias passwordField: form.passwordField
    readonly property alias yearSelect: form.yearSelect

    property bool createMode: false
    property string localError: ""
    // Something the page tells the user that is no error (an account just deleted); it goes with the next
    // submission or switch of mode.
    property string notice: ""
    // The service's public web site, where account recovery lives; a setting, so that a build or a test can
    // point it elsewhere. The failure message names the same address without its scheme.
    property string publicWebHost: "nuvel.app"
    readonly property string recoveryAddress: publicWebHost + "/account/recover"
    readonly property url passwordRecoveryUrl: "https://" + recoveryAddress
    // How the recovery page reaches the default browser: true when the system took the address.
    property var openExternally: function (url) {
        return Qt.openUrlExternally(url);
    }

    readonly property var authModel: controller ? controller.auth : null
    readonly property bool busy: controller ? controller.authBusy === true : false
    readonly property bool verificationRequired: authModel !== null && authModel.state === "verification_required"
    readonly property string mode: verificationRequired ? "verify" : createMode ? "create" : "signin"
    readonly property string errorText: localError !== "" ? localError
                                                          : (controller && controller.errorMessage ? controller.errorMessage : "")

    // The verify-e-mail mode. Times are milliseconds since the epoch.
    property var clock: function () {
        return Date.now();
    }
    readonly property var verification: authModel && authModel.verification ? authModel.verification : ({})
    readonly property var verificationError: authModel && authModel.verificationError ? authModel.verificationError
                                                                                       : ({})
    readonly property string challengeId: verification.challenge_id !== undefined && verification.challenge_id !== null
                                          ? String(verification.challenge_id) : ""
    readonly property string failureCode: verificationError.code ? String(verificationError.code) : ""
    property double now: clock()
    property double codeExpiresAt: 0
    property double resendAt: 0
    property double retryAt: 0
    property bool serverExpired: false
    readonly property int retrySeconds: Math.max(0, Math.ceil((retryAt - now) / 1000))
    readonly property int resendSeconds: Math.max(0, Math.ceil((resendAt - now) / 1000))
    readonly property bool locked: retrySeconds > 0 && failureCode === "OTP_ATTEMPTS_EXCEEDED"
    readonly property bool codeExpired: serverExpired || now >= codeExpiresAt
    // The code's lifetime as the backend gave it, for the instruction line.
    property int codeLifetimeSeconds: 0
    readonly property bool codeComplete: /^[0-9]{6}$/.test(codeField.text)

    // Which of the two failure sources is the newest: the account operations the page has seen start are
    // counted, and each source remembers the operation it came from. A refusal with a code keeps its own text
    // until a later operation fails without one, so an older "That code is incorrect." never hides a lost
    // connection, and the error text that comes with a coded refusal never hides the code's own text.
    property int authOperations: 0
    property int failureOperation: 0
    property int controllerErrorOperation: 0
    property bool verificationCommandPending: false
    property bool challengeSeen: false
    property bool failureSeen: false

    readonly property string verificationMessage: {
        const controllerText = controller && controller.errorMessage ? controller.errorMessage : "";
        if (controllerErrorOperation > failureOperation && controllerText !== "")
            return controllerText;
        switch (failureCode) {
        case "OTP_INVALID":
            return qsTr("That code is incorrect. Try again.");
        case "OTP_EXPIRED":
            return qsTr("This code expired. Request a new code.");
        case "OTP_ATTEMPTS_EXCEEDED":
            return retrySeconds > 0 ? qsTr("Too many attempts. Request a new code in %1 seconds.").arg(retrySeconds)
                                    : qsTr("Request a new code to continue.");
        case "RATE_LIMITED":
        case "OTP_RESEND_THROTTLED":
            return qsTr("Please wait before requesting another code.");
        case "EMAIL_DELIVERY_UNAVAILABLE":
            return qsTr("We could not send the email. Try again shortly.");
        case "EMAIL_CORRECTION_REQUIRED":
            return qsTr("Update your email address in the Nuvel mobile app, then sign in again.");
        }
        return controllerText;
    }

    readonly property string instructionText: {
        if (locked)
            return qsTr("Wait for the countdown before requesting a new code.");
        if (challengeId === "")
            return qsTr("Send a six-digit code to this email address.");
        if (codeExpired)
            return qsTr("This code expired. Request a new code to continue.");
        if (codeLifetimeSeconds >= 60 && codeLifetimeSeconds % 60 === 0)
            return codeLifetimeSeconds === 60 ? qsTr("Enter the six-digit code from your email. It expires in 1 minute.")
                                              : qsTr("Enter the six-digit code from your email. It expires in %1 minutes.")
                                                .arg(codeLifetimeSeconds / 60);
        return qsTr("Enter the six-digit code from your email. It expires in %1 seconds.").arg(codeLifetimeSeconds);
    }

    readonly property string sendButtonText: {
        if (locked)
            return qsTr("Try again in %1 seconds").arg(retrySeconds);
        if (resendSeconds > 0)
            return qsTr("Resend in %1 seconds").arg(resendSeconds);
        if (challengeId === "")
            return qsTr("Send code");
        return qsTr("Send a new code");
    }

    readonly property var monthNames: [qsTr("Month"), qsTr("Jan"), qsTr("Feb"), qsTr("Mar"), qsTr("Apr"),
        qsTr("May"), qsTr("Jun"), qsTr("Jul"), qsTr("Aug"), qsTr("Sep"), qsTr("Oct"), qsTr("Nov"), qsTr("Dec")]
    readonly property var yearEntries: buildYearEntries()

    Accessible.name: mode === "verify" ? qsTr("Verify your email") : mode === "create" ? qsTr("Create Nuvel account")
                                                                                       : qsTr("Sign in to Nuvel")

    function buildYearEntries() {
        const entries = [qsTr("Year")];
        for (let year = new Date(clock()).getFullYear(); year >= 1900; --year)
            entries.push(String(year));
        return entries;
    }

    function buildDayEntries(count) {
        const entries = [qsTr("Day")];
        for (let day = 1; day <= count; ++day)
            entries.push(String(day));
        return entries;
    }

    function chosenYear() {
        return yearSelect.currentIndex > 0 ? parseInt(yearEntries[yearSelect.currentIndex], 10) : 0;
    }

    function daysInSelectedMonth() {
        const month = monthSelect.currentIndex;
        if (month <= 0)
            return 31;
        const year = yearSelect.currentIndex > 0 ? chosenYear() : new Date(clock()).getFullYear();
        // Day 0 of the next month is the last day of this one.
        const last = new Date(0);
        last.setUTCFullYear(year, month, 0);
        return last.getUTCDate();
    }

    function padded(value, digits) {
        let text = String(value);
        while (text.length < digits)
            text = "0" + text;
        return text;
    }

    function selectedBirthDate() {
        if (daySelect.currentIndex <= 0 || monthSelect.currentIndex <= 0 || yearSelect.currentIndex <= 0)
            return "";
        return padded(yearEntries[yearSelect.currentIndex], 4) + "-" + padded(monthSelect.currentIndex, 2) + "-"
            + padded(daySelect.currentIndex, 2);
    }

    // A date that exists: the value written back from the date it reads as must be the value itself, which
    // refuses month 00 or 13, day 00 and a day past the month's end whether the reader refuses or rolls over.
    function validBirthDate(value) {
        const text = value === undefined || value === null ? "" : String(value);
        if (!/^[0-9]{4}-[0-9]{2}-[0-9]{2}$/.test(text))
            return false;
        const date = new Date(text + "T00:00:00Z");
        if (isNaN(date.getTime()))
            return false;
        const written = padded(date.getUTCFullYear(), 4) + "-" + padded(date.getUTCMonth() + 1, 2) + "-"
            + padded(date.getUTCDate(), 2);
        return written === text;
    }

    // The sign-in artwork of the first launcher asset record, else the launcher icon. The url is made by the
    // module's file-url helper rather than by putting "file:///" before the path, which would break on POSIX
    // paths and on "#", "?" or "%" in a folder name.
    function logoSource() {
        const assets = controller && controller.characters && controller.characters.assets
                       ? controller.characters.assets : [];
        const first = assets && assets.length > 0 ? assets[0] : null;
        const path = first && first.authLogoFilePath ? String(first.authLogoFilePath) : "";
        const url = path !== "" ? LocalFileUrls.fromPath(path).toString() : "";
        return url !== "" ? url : "qrc:/icons/nuvel-launcher.ico";
    }

    function rebuildDays() {
        const keep = daySelect.currentIndex;
        const count = daysInSelectedMonth();
        if (daySelect.count !== count + 1)
            daySelect.model = buildDayEntries(count);
        daySelect.currentIndex = keep > 0 && keep <= count ? keep : 0;
    }

    function submit() {
        if (busy)
            return;
        localError = "";
        notice = "";
        if (mode === "verify") {
            confirmCode();
            return;
        }
        if (createMode && passwordField.text !== confirmField.text) {
            localError = qsTr("Passwords do not match.");
            return;
        }
        const birthDate = selectedBirthDate();
        if (createMode && !validBirthDate(birthDate)) {
            localError = qsTr("Birth date must be a valid date.");
            return;
        }
        const password = passwordField.text;
        passwordField.text = "";
        confirmField.text = "";
        if (createMode)
            controller.createAccount(emailField.text, password, nameField.text, birthDate);
        else
            controller.signIn(emailField.text, password);
    }

    function switchMode() {
        createMode = !createMode;
        localError = "";
        notice = "";
        passwordField.text = "";
        confirmField.text = "";
        emailField.focusInput();
    }

    // After the account was deleted: nothing of it stays in the form (the page keeps what it holds across a
    // sign-out), and the page says what happened.
    function accountDeleted() {
        createMode = false;
        localError = "";
        nameField.text = "";
        emailField.text = "";
        passwordField.text = "";
        confirmField.text = "";
        yearSelect.currentIndex = 0;
        monthSelect.currentIndex = 0;
        daySelect.currentIndex = 0;
        notice = qsTr("Your Nuvel account was deleted.");
    }

    // The keyboard's way into the page: the code field while a code is awaited, else the e-mail field.
    function focusEntryField() {
        if (verificationRequired)
            codeField.focusInput();
        else
            emailField.focusInput();
    }

    function openRecovery() {
        if (!openExternally(passwordRecoveryUrl))
            localError = qsTr("Could not open account recovery. Visit %1 in your browser.").arg(recoveryAddress);
    }

    function confirmCode() {
        if (!codeComplete || codeExpired || locked || challengeId === "")
            return;
        issueVerificationCommand(function () {
            controller.confirmEmailVerification(challengeId, codeField.text);
        });
    }

    function requestCode() {
        if (busy || resendSeconds > 0 || locked)
            return;
        const id = codeExpired ? "" : challengeId;
        issueVerificationCommand(function () {
            controller.requestEmailVerification(id);
        });
    }

    // The model reports a result only when it differs from the one it holds, but every result restarts its
    // countdowns: the page notes what it saw change and, once the command has ended, runs the handler itself
    // for a result that came back identical.
    function issueVerificationCommand(call) {
        challengeSeen = false;
        failureSeen = false;
        verificationCommandPending = true;
        call();
    }

    function checkVerificationResult() {
        if (!verificationCommandPending || busy)
            return;
        verificationCommandPending = false;
        if (controller.status === "Error") {
            controllerErrorOperation = authOperations;
            return;
        }
        if (!verificationRequired)
            return;
        if (failureCode !== "") {
            if (!failureSeen)
                failureArrived();
        } else if (!challengeSeen) {
            challengeArrived();
        }
    }

    function challengeArrived() {
        challengeSeen = true;
        now = clock();
        retryAt = 0;
        serverExpired = false;
        const lifetime = Number(verification.expires_in) || 0;
        codeLifetimeSeconds = lifetime;
        codeExpiresAt = now + lifetime * 1000;
        resendAt = now + (Number(verification.resend_after) || 0) * 1000;
        codeField.text = "";
        if (verificationRequired && challengeId !== "")
            Qt.callLater(codeField.focusInput);
    }

    function failureArrived() {
        failureSeen = true;
        failureOperation = authOperations;
        now = clock();
        const delay = Number(verificationError.retry_after) || 0;
        const code = failureCode;
        if (code === "OTP_ATTEMPTS_EXCEEDED") {
            const seconds = delay !== 0 ? delay : Math.ceil((codeExpiresAt - now) / 1000);
            retryAt = now + Math.max(1, seconds) * 1000;
            serverExpired = true;
        } else if (code === "RATE_LIMITED" || code === "OTP_RESEND_THROTTLED") {
            resendAt = now + (delay !== 0 ? delay : 60) * 1000;
        } else if (delay > 0) {
            resendAt = now + delay * 1000;
        }
        if (code === "OTP_EXPIRED" || code === "OTP_NOT_FOUND" || code === "OTP_INVALID_CHALLENGE")
            serverExpired = true;
    }

    onVerificationRequiredChanged: {
        localError = "";
        if (verificationRequired) {
            now = clock();
            codeField.focusInput();
        }
    }

    Component.onCompleted: {
        rebuildDays();
        focusEntryField();
    }

    Connections {
        target: page.authModel
        function onVerificationChanged() {
            page.challengeArrived();
        }
        function onVerificationErrorChanged() {
            page.failureArrived();
        }
    }

    Connections {
        target: page.controller
        function onAuthBusyChanged() {
            if (page.controller.authBusy)
                page.authOperations += 1;
            else if (page.verificationCommandPending)
                Qt.callLater(page.checkVerificationResult);
        }
    }

    Timer {
        objectName: "verificationClock"
        interval: 1000
        repeat: true
        running: page.verificationRequired
        onTriggered: page.now = page.clock()
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.canvasTop }
            GradientStop { position: 0.52; color: Theme.canvasMid }
            GradientStop { position: 1; color: Theme.canvasBottom }
        }
    }

    Rectangle {
        objectName: "authDecorRing"
        width: Math.min(0.72 * page.width, 920)
        height: Math.min(0.16 * page.width, 210)
        radius: height / 2
        color: "transparent"
        border.width: Theme.auth.cardBorderWidth
        border.color: Theme.surfaceSoft
        x: (page.width - width) / 2
        y: page.height - height + 0.46 * height
    }

    Repeater {
        model: [{ x: 0.18, y: 0.18, d: 7 }, { x: 0.86, y: 0.31, d: 8 }, { x: 0.63, y: 0.76, d: 7 },
            { x: 0.25, y: 0.81, d: 8 }]
        delegate: Rectangle {
            required property var modelData
            x: modelData.x * page.width
            y: modelData.y * page.height
            width: modelData.d
            height: modelData.d
            radius: width / 2
            color: Theme.surface
        }
    }

    Column {
        objectName: "authPromo"
        visible: page.width >= 1100
        x: 0.08 * page.width
        y: 0.35 * page.height
        width: 0.35 * page.width
        spacing: Theme.spaceXl

        Text {
            text: qsTr("MEET YOUR NUVEL")
            color: Theme.accent
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeSmall
            font.letterSpacing: Theme.auth.eyebrowTracking
        }
        Text {
            width: parent.width
            text: qsTr("A little personality.\nA world of their own.")
            wrapMode: Text.WordWrap
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeDisplay
            font.weight: Theme.weightDemi
        }
        Text {
            width: parent.width
            text: qsTr("Your companions stay with you on every device you sign in to.")
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBodyLarge
        }
    }

    Flickable {
        id: scroller
        objectName: "authScroller"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: Math.max(height, panel.height + 48)

        Column {
            id: panel
            objectName: "authPanel"
            width: Math.min(394, page.width - 48)
            x: page.width >= 1100 ? Math.round(0.58 * page.width) : Math.round((page.width - width) / 2)
            y: Math.max(24, Math.round((page.height - height) / 2))
            spacing: page.mode === "verify" ? 16 : 24

            AuthBrand {
                id: brand
                page: page
            }

            AuthHeading {
                id: heading
                page: page
            }

            AuthVerificationBlock {
                id: verificationBlock
                page: page
            }

            AuthForm {
                id: form
                page: page
            }

            AuthSwitchRow {
                id: switchRow
                page: page
            }
        }
    }
}

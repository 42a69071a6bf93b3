import QtQuick
import Nuvel.Desktop

// The home page's conversation and voice message: the history as one list, the sending of a message and its
// answer or failure, the drafts of each companion, and the recording and its transcript. The page holds their
// state (its dock and the tests read it there); these are its steps.
QtObject {
    required property Item page

    // The conversation.

    function accountKey() {
        const auth = page.controller ? page.controller.auth : null;
        if (auth && auth.email)
            return auth.email;
        if (auth && auth.accountLabel)
            return auth.accountLabel;
        return "";
    }

    function backendBaseUrl() {
        const auth = page.controller ? page.controller.auth : null;
        return auth && auth.backendBaseUrl ? auth.backendBaseUrl : "";
    }

    function chatLanguage() {
        const settings = page.controller ? page.controller.settings : null;
        return settings && settings.language ? settings.language : "en";
    }

    function loadMessages() {
        if (!page.controller || page.activeCharacterId === "" || page.chatBusy)
            return;
        page.controller.loadHistory(page.activeCharacterId, backendBaseUrl(), accountKey(), 40);
    }

    function textOf(value) {
        return value === undefined || value === null ? "" : String(value);
    }

    function historyEntryState(entry) {
        const completion = textOf(entry ? entry.completionStatus : "").toLowerCase();
        const goal = textOf(entry ? entry.goalStatus : "").toLowerCase();
        if (goal === "partial" || goal === "blocked")
            return "warning";
        if (goal === "failed" || goal === "provider_error" || completion === "failed" || completion === "error"
                || completion === "provider_error")
            return "error";
        return "ready";
    }

    function historyEntryStatusLabel(entry) {
        const completion = textOf(entry ? entry.completionStatus : "").toLowerCase();
        const goal = textOf(entry ? entry.goalStatus : "").toLowerCase();
        if (goal === "partial")
            return qsTr("Partially completed");
        if (goal === "blocked")
            return qsTr("Goal blocked");
        if (goal === "provider_error" || completion === "provider_error")
            return qsTr("AI provider error");
        if (goal === "failed")
            return qsTr("Goal not completed");
        if (completion === "failed" || completion === "error")
            return qsTr("Request failed");
        return "";
    }

    // The user's and the companion's entries as one list, oldest first, without repeated ids. Entries are
    // ordered by time and, at equal times, by their places in their own lists (user i, companion i, user
    // i + 1). An entry whose time does not parse takes the time of the entry before it in that interleaved
    // order, so that the comparison stays a total order when only some times parse.
    function mergedHistory(history) {
        const source = history ? history : {};
        const users = source.user ? source.user : [];
        const companions = source.companion ? source.companion : [];
        const combined = [];
        for (let i = 0; i < users.length; ++i) {
            const entry = users[i] ? users[i] : {};
            combined.push({ author: "user", text: textOf(entry.text), createdAt: textOf(entry.createdAt),
                            id: textOf(entry.id), state: "ready", statusLabel: "", order: 2 * i });
        }
        for (let i = 0; i < companions.length; ++i) {
            const entry = companions[i] ? companions[i] : {};
            combined.push({ author: "companion", text: textOf(entry.text), createdAt: textOf(entry.createdAt),
                            id: textOf(entry.id), state: historyEntryState(entry),
                            statusLabel: historyEntryStatusLabel(entry), order: 2 * i + 1 });
        }
        combined.sort(function (a, b) { return a.order - b.order; });
        let previousTime = -Infinity;
        for (let i = 0; i < combined.length; ++i) {
            const parsed = combined[i].createdAt === "" ? NaN : Date.parse(combined[i].createdAt);
            if (isFinite(parsed))
                previousTime = parsed;
            combined[i].time = isFinite(parsed) ? parsed : previousTime;
        }
        combined.sort(function (a, b) {
            if (a.time < b.time)
                return -1;
            if (a.time > b.time)
                return 1;
            return a.order - b.order;
        });
        const seen = {};
        const result = [];
        for (let i = 0; i < combined.length; ++i) {
            const item = combined[i];
            const key = item.author + ":" + item.id;
            if (item.id !== "" && seen[key] === true)
                continue;
            seen[key] = true;
            result.push({ author: item.author, text: item.text, state: item.state, statusLabel: item.statusLabel });
        }
        return result;
    }

    function syncHistory() {
        if (page.pendingMessageIndex >= 0) {
            page.historySyncPending = true;
            return;
        }
        page.historySyncPending = false;
        page.messageModel.clear();
        const items = mergedHistory(page.controller && page.controller.chat ? page.controller.chat.history : null);
        for (let i = 0; i < items.length; ++i) {
            page.messageModel.append({ author: items[i].author, text: items[i].text, state: items[i].state,
                                  requestText: "", statusLabel: items[i].statusLabel });
        }
        Qt.callLater(page.scrollToLatest);
    }

    function applyDeferredHistory() {
        if (page.historySyncPending)
            Qt.callLater(syncHistory);
    }

    function sendMessage(text) {
        page.controller.sendMessage(text, page.activeCharacterId, chatLanguage(), page.ttsEnabled, backendBaseUrl(),
                                    accountKey());
    }

    function submitMessage(text) {
        const message = textOf(text).trim();
        if (message === "" || message.length > 2000 || page.chatBusy)
            return false;
        page.messageModel.append({ author: "user", text: message, state: "ready", requestText: "", statusLabel: "" });
        page.messageModel.append({ author: "companion", text: qsTr("Thinking…"), state: "pending",
                                   requestText: message, statusLabel: "" });
        page.pendingMessageIndex = page.messageModel.count - 1;
        page.positionAtEnd();
        page.chatTimeout.restart();
        sendMessage(message);
        return true;
    }

    function sendDraft() {
        if (submitMessage(page.draftField.text.trim())) {
            page.draftField.text = "";
            page.voiceNotice = "";
        }
    }

    function retryMessage(text, index) {
        const message = textOf(text);
        if (message === "" || page.chatBusy || index < 0 || index >= page.messageModel.count)
            return;
        page.pendingMessageIndex = index;
        page.messageModel.setProperty(index, "state", "pending");
        page.messageModel.setProperty(index, "text", qsTr("Thinking…"));
        page.chatTimeout.restart();
        sendMessage(message);
        page.positionAtEnd();
    }

    function failPendingMessage(message) {
        page.chatTimeout.stop();
        if (page.pendingMessageIndex < 0 || page.pendingMessageIndex >= page.messageModel.count) {
            page.pendingMessageIndex = -1;
            applyDeferredHistory();
            return;
        }
        page.messageModel.setProperty(page.pendingMessageIndex, "state", "error");
        page.messageModel.setProperty(page.pendingMessageIndex, "text", message);
        page.pendingMessageIndex = -1;
        page.positionAtEnd();
        applyDeferredHistory();
    }

    function resolvePendingMessage(answer) {
        page.chatTimeout.stop();
        if (page.pendingMessageIndex >= 0 && page.pendingMessageIndex < page.messageModel.count) {
            page.messageModel.setProperty(page.pendingMessageIndex, "state", "ready");
            page.messageModel.setProperty(page.pendingMessageIndex, "text", answer);
        } else {
            page.messageModel.append({ author: "companion", text: answer, state: "ready", requestText: "",
                                  statusLabel: "" });
        }
        page.pendingMessageIndex = -1;
        page.positionAtEnd();
        applyDeferredHistory();
    }

    function chatTimedOut() {
        failPendingMessage(qsTr("Nuvel took too long to reply. Check your connection and try again."));
        page.controller.cancelChatOperation();
    }

    function changeCompanion() {
        const drafts = Object.assign({}, page.companionDrafts);
        drafts[page.draftCharacterId] = page.draftField.text;
        page.companionDrafts = drafts;
        page.draftCharacterId = page.controller.activeCharacter;
        page.draftField.text = drafts.hasOwnProperty(page.draftCharacterId) ? drafts[page.draftCharacterId] : "";
        page.controller.stopTts();
        if (page.chatBusy)
            page.controller.cancelChatOperation();
        // The cancelled send will bring neither a reply nor a failure: its pending entry ends here rather
        // than at the timeout, and the list is rebuilt without it.
        if (page.pendingMessageIndex >= 0) {
            page.chatTimeout.stop();
            page.pendingMessageIndex = -1;
            syncHistory();
        }
        page.layoutSteps.resetStageView();
        Qt.callLater(loadMessages);
    }

    function showPageAgain() {
        syncHistory();
        page.historyRefreshTimer.restart();
    }

    // The voice message.

    function voiceButtonAccepts() {
        return !page.awaitingTranscript && !(page.controller && page.controller.runtimeBusy === true)
               && (!page.sessionActive || page.voiceReady);
    }

    function startVoiceRecording() {
        if (page.micRecording || !voiceButtonAccepts())
            return;
        page.launcherSpeechIdleTimer.stop();
        page.voiceNotice = "";
        page.recordingSeconds = 0;
        page.micRecording = true;
        page.controller.setLauncherMicActive(true);
        if (!page.sessionActive)
            page.controller.launchRuntime();
    }

    function finishVoiceRecording() {
        if (!page.micRecording)
            return;
        page.micRecording = false;
        page.awaitingTranscript = true;
        page.controller.setLauncherMicActive(false);
        page.transcriptTimeout.restart();
        page.launcherSpeechIdleTimer.restart();
    }

    function transcriptArrived() {
        const status = page.runtimeStatus;
        const revision = status && status.transcriptRevision ? status.transcriptRevision : 0;
        const text = status ? textOf(status.transcript).trim() : "";
        if (revision === page.lastVoiceTranscriptRevision)
            return;
        page.lastVoiceTranscriptRevision = revision;
        if (!page.awaitingTranscript)
            return;
        page.awaitingTranscript = false;
        page.transcriptTimeout.stop();
        if (text === "")
            return;
        if (!submitMessage(text))
            keepRefusedTranscript(text);
    }

    // Recognised words the send path refuses stay with the user: they go into the composer, after any
    // typed draft, with a note that says why they were not sent.
    function keepRefusedTranscript(text) {
        const draft = page.draftField.text;
        page.draftField.text = draft.trim() === "" ? text : draft + "\n" + text;
        page.voiceNotice = text.length > 2000
                           ? qsTr("Your voice message is longer than 2000 characters. It is in the message field: shorten it, then send it.")
                           : qsTr("Nuvel is still busy. Your voice message is in the message field: send it when the reply has arrived.");
    }

    function transcriptWaitEnded() {
        page.awaitingTranscript = false;
        page.voiceNotice = qsTr("No words were recognised in your voice message. Hold the microphone button and try again.");
    }

    function launcherSpeechIdle() {
        if (!page.overlayMode && !page.micRecording && page.sessionActive)
            page.controller.stopRuntime();
    }

    // A recording ends when the runtime goes away under it: no transcript will come for it.
    function endRecordingWithoutTranscript() {
        if (!page.micRecording)
            return;
        page.micRecording = false;
        page.awaitingTranscript = false;
        page.controller.setLauncherMicActive(false);
    }
}

import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The home page's conversation, chat dock and voice message with the fake controller: the history merge,
// the pending entry's ends, retries, drafts per companion, what the dock shows in each state and the voice
// message from press to sent transcript. Timers are fired by their names, never waited for.
TestCase {
    id: testCase
    name: "HomeChat"
    when: windowShown
    width: 1280
    height: 820
    visible: true

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: pageComponent
        HomePage {
            overlayMode: false
            overlayScale: 1
            characterVisible: true
            layoutMode: "split_chat_right"
        }
    }

    property var fake: null
    property var page: null
    property var dock: null
    property var draft: null

    SignalSpy {
        id: closeSpy
        signalName: "closeChatRequested"
    }

    function makePage(prepare, props) {
        fake = createTemporaryObject(controllerComponent, testCase);
        fake.characters.items = [{ id: "kessa", name: "Kessa" }, { id: "lorin", name: "Lorin" }];
        fake.activeCharacter = "kessa";
        fake.auth.state = "signed_in";
        fake.auth.email = "ada@example.com";
        fake.auth.backendBaseUrl = "http://127.0.0.1:9";
        if (prepare)
            prepare(fake);
        page = createTemporaryObject(pageComponent, testCase,
                                     Object.assign({ controller: fake, width: 1280, height: 820 }, props || {}));
        verify(page !== null);
        dock = findChild(page, "homeChatDock");
        draft = findChild(page, "messageDraft");
        closeSpy.clear();
        closeSpy.target = page;
        return page;
    }

    function item(name) {
        const found = findChild(page, name);
        verify(found !== null, name);
        return found;
    }

    function entries() {
        const list = [];
        for (let i = 0; i < page.messageModel.count; ++i) {
            const e = page.messageModel.get(i);
            list.push(e.author + "|" + e.text + "|" + e.state + "|" + e.statusLabel + "|" + e.requestText);
        }
        return list;
    }

    function texts() {
        const list = [];
        for (let i = 0; i < page.messageModel.count; ++i)
            list.push(page.messageModel.get(i).text);
        return list;
    }

    function lastSend() {
        const sends = fake.callsOf("sendMessage");
        return sends.length > 0 ? sends[sends.length - 1].args : null;
    }

    function repeat(text, length) {
        let out = "";
        while (out.length < length)
            out += text;
        return out.substring(0, length);
    }

    // The history merge.

    function test_history_merge_data() {
        return [
            { tag: "equal times interleave by list position",
              user: [{ text: "u0", createdAt: "2026-01-01T10:00:00Z" }, { text: "u1", createdAt: "2026-01-01T10:00:00Z" }],
              companion: [{ text: "c0", createdAt: "2026-01-01T10:00:00Z" }, { text: "c1", createdAt: "2026-01-01T10:00:00Z" }],
              expected: ["u0", "c0", "u1", "c1"] },
            { tag: "empty times interleave", user: [{ text: "u0" }, { text: "u1", createdAt: "" }],
              companion: [{ text: "c0", createdAt: "" }, { text: "c1" }], expected: ["u0", "c0", "u1", "c1"] },
            { tag: "times win over positions",
              user: [{ text: "u0", createdAt: "2026-01-01T10:05:00Z" }, { text: "u1", createdAt: "2026-01-01T10:07:00Z" }],
              companion: [{ text: "c0", createdAt: "2026-01-01T10:01:00Z" }, { text: "c1", createdAt: "2026-01-01T10:06:00Z" }],
              expected: ["c0", "u0", "c1", "u1"] },
            { tag: "an unparsable time stays after the entry before it",
              user: [{ text: "u0", createdAt: "2026-01-01T10:00:00Z" }, { text: "u1", createdAt: "2026-01-01T10:02:00Z" }],
              companion: [{ text: "c0", createdAt: "yesterday" }, { text: "c1", createdAt: "2026-01-01T10:03:00Z" }],
              expected: ["u0", "c0", "u1", "c1"] },
            { tag: "mixed times give one order whatever the lists' contents",
              user: [{ text: "u0", createdAt: "2026-01-01T10:09:00Z" }, { text: "u1", createdAt: "bad" },
                     { text: "u2", createdAt: "2026-01-01T10:01:00Z" }],
              companion: [{ text: "c0", createdAt: "bad" }, { text: "c1", createdAt: "2026-01-01T10:00:00Z" }],
              // effective times: u0 10:09, c0 10:09, u1 10:09, c1 10:00, u2 10:01
              expected: ["c1", "u2", "u0", "c0", "u1"] },
            { tag: "two companion entries with one id appear once",
              user: [], companion: [{ text: "c0", id: "7" }, { text: "c0 again", id: "7" }], expected: ["c0"] },
            { tag: "a user and a companion entry with one id both appear",
              user: [{ text: "u0", id: "7" }], companion: [{ text: "c0", id: "7" }], expected: ["u0", "c0"] },
            { tag: "entries without ids are all kept",
              user: [{ text: "u0", id: "" }, { text: "u1" }], companion: [{ text: "c0", id: "" }, { text: "c1", id: "" }],
              expected: ["u0", "c0", "u1", "c1"] },
            { tag: "missing lists are empty", user: undefined, companion: [{ text: "c0" }], expected: ["c0"] }
        ];
    }

    function test_history_merge(data) {
        makePage();
        const history = {};
        if (data.user !== undefined)
            history.user = data.user;
        if (data.companion !== undefined)
            history.companion = data.companion;
        compare(page.conversation.mergedHistory(history).map(function (e) { return e.text; }), data.expected);
        fake.chat.history = history;
        compare(texts(), data.expected, "the list is rebuilt from the new history");
    }

    function test_companion_entry_state_and_label_data() {
        return [
            { tag: "plain", entry: {}, state: "ready", label: "" },
            { tag: "goal partial", entry: { goalStatus: "partial" }, state: "warning", label: "Partially completed" },
            { tag: "goal BlOcKeD", entry: { goalStatus: "BlOcKeD" }, state: "warning", label: "Goal blocked" },
            { tag: "goal partial, completion failed", entry: { goalStatus: "partial", completionStatus: "failed" },
              state: "warning", label: "Partially completed" },
            { tag: "completion provider_error", entry: { completionStatus: "provider_error" }, state: "error",
              label: "AI provider error" },
            { tag: "goal provider_error", entry: { goalStatus: "Provider_Error" }, state: "error",
              label: "AI provider error" },
            { tag: "goal failed", entry: { goalStatus: "failed" }, state: "error", label: "Goal not completed" },
            { tag: "completion failed", entry: { completionStatus: "failed" }, state: "error", label: "Request failed" },
            { tag: "completion error", entry: { completionStatus: "ERROR" }, state: "error", label: "Request failed" },
            { tag: "completion done", entry: { completionStatus: "completed", goalStatus: "achieved" }, state: "ready",
              label: "" }
        ];
    }

    function test_companion_entry_state_and_label(data) {
        makePage();
        compare(page.conversation.historyEntryState(data.entry), data.state);
        compare(page.conversation.historyEntryStatusLabel(data.entry), data.label);
        const entry = Object.assign({ text: "done" }, data.entry);
        fake.chat.history = { user: [{ text: "go", goalStatus: "failed" }], companion: [entry] };
        compare(entries(), ["user|go|ready||", "companion|done|" + data.state + "|" + data.label + "|"]);
        if (data.state === "warning") {
            waitForRendering(dock);
            verify(!findChild(findChild(dock, "chatEntry1"), "chatRetryButton").visible,
                   "a history entry offers no retry");
        }
    }

    // Every bubble shows its extent on the dock: the companion's, as dark as the dock itself, by an outline
    // that reaches 3:1 against it (the theme's own test holds the pair to that).
    function test_every_bubble_has_a_visible_outline_data() {
        return [
            { tag: "the companion's", index: 1, border: "borderStrong" },
            { tag: "the user's", index: 0, border: "accent" }
        ];
    }
    function test_every_bubble_has_a_visible_outline(data) {
        makePage();
        fake.chat.history = { user: [{ text: "hi" }], companion: [{ text: "hello" }] };
        waitForRendering(dock);
        const bubble = findChild(findChild(dock, "chatEntry" + data.index), "chatBubble");
        compare(bubble.border.width, 1);
        compare(bubble.border.color, Theme[data.border]);
    }

    // Sending and the pending entry.

    function test_message_length_limits_data() {
        return [
            { tag: "2000 characters are sent", text: repeat("a", 2000), sent: true },
            { tag: "2001 are refused", text: repeat("a", 2001), sent: false },
            { tag: "white space around does not count", text: "  \n" + repeat("b", 2000) + " \t", sent: true },
            { tag: "white space only sends nothing", text: " \n\t ", sent: false },
            { tag: "empty sends nothing", text: "", sent: false }
        ];
    }

    function test_message_length_limits(data) {
        makePage();
        draft.text = data.text;
        page.conversation.sendDraft();
        compare(fake.countOf("sendMessage"), data.sent ? 1 : 0);
        compare(draft.text, data.sent ? "" : data.text, "a refused text stays in the composer");
        compare(page.messageCount, data.sent ? 2 : 0);
        if (data.sent)
            compare(lastSend()[0], data.text.trim());
    }

    function test_send_arguments_and_pending_entry() {
        makePage(function (c) { c.settings.language = "de"; });
        page.ttsEnabled = true;
        verify(page.conversation.submitMessage("  hello  "));
        compare(lastSend(), ["hello", "kessa", "de", true, "http://127.0.0.1:9", "ada@example.com"]);
        compare(entries(), ["user|hello|ready||", "companion|Thinking…|pending||hello"]);
        compare(page.pendingMessageIndex, 1);
        compare(page.messageStateAt(1), "pending");
        compare(page.messageStateAt(2), "");
        compare(page.messageStateAt(-1), "");
        verify(page.chatTimeout.running);
        fake.settings.language = "";
        fake.auth.email = "";
        fake.auth.accountLabel = "Ada";
        fake.auth.backendBaseUrl = "";
        fake.chatBusy = false;
        page.pendingMessageIndex = -1;
        page.conversation.sendMessage("again");
        compare(lastSend(), ["again", "kessa", "en", true, "", "Ada"]);
    }

    function test_busy_chat_refuses_a_send() {
        makePage();
        fake.chatBusy = true;
        verify(!page.conversation.submitMessage("hello"));
        compare(page.messageCount, 0);
        compare(fake.countOf("sendMessage"), 0);
    }

    function test_pending_entry_ends_data() {
        const timeout = "Nuvel took too long to reply. Check your connection and try again.";
        return [
            { tag: "reply", end: "reply", answer: "Hi there", expected: "companion|Hi there|ready||hello" },
            { tag: "empty reply", end: "reply", answer: "",
              expected: "companion|Nuvel returned an empty reply. Please try again.|error||hello" },
            { tag: "failure with a message", end: "fail", message: "Backend down",
              expected: "companion|Backend down|error||hello" },
            { tag: "failure without a message", end: "fail", message: "",
              expected: "companion|Nuvel could not send that message. Please try again.|error||hello" },
            { tag: "timeout", end: "timeout", expected: "companion|" + timeout + "|error||hello", cancels: true }
        ];
    }

    function test_pending_entry_ends(data) {
        makePage();
        verify(page.conversation.submitMessage("hello"));
        fake.chatBusy = true;
        if (data.end === "reply") {
            fake.chatBusy = false;
            fake.chat.answer = data.answer;
            fake.chatResponseReady();
        } else if (data.end === "fail") {
            fake.chatBusy = false;
            fake.chatFailed(data.message);
        } else {
            page.chatTimeout.triggered();
            page.chatTimeout.stop();
        }
        compare(entries(), ["user|hello|ready||", data.expected]);
        compare(page.pendingMessageIndex, -1);
        verify(!page.chatTimeout.running);
        compare(fake.countOf("cancelChatOperation"), data.cancels ? 1 : 0);
    }

    function test_retry_reuses_the_entry() {
        makePage();
        verify(page.conversation.submitMessage("hello"));
        fake.chat.answer = "";
        fake.chatResponseReady();
        compare(page.messageStateAt(1), "error");
        waitForRendering(dock);
        const retry = findChild(findChild(dock, "chatEntry1"), "chatRetryButton");
        verify(retry !== null && retry.visible);
        fake.chatBusy = true;
        verify(!retry.enabled, "disabled while another chat operation runs");
        page.conversation.retryMessage("hello", 1);
        compare(fake.countOf("sendMessage"), 1, "retry while busy does nothing");
        fake.chatBusy = false;
        verify(retry.enabled);
        retry.clicked();
        compare(fake.countOf("sendMessage"), 2);
        compare(lastSend()[0], "hello");
        compare(entries(), ["user|hello|ready||", "companion|Thinking…|pending||hello"]);
        verify(page.chatTimeout.running);
        fake.chat.answer = "Hello!";
        fake.chatResponseReady();
        compare(entries(), ["user|hello|ready||", "companion|Hello!|ready||hello"],
                "one user entry and one reply");
    }

    function test_failure_with_nothing_pending_changes_nothing() {
        makePage();
        fake.chat.history = { user: [{ text: "u0" }], companion: [{ text: "c0" }] };
        const before = entries();
        fake.chatFailed("History could not load");
        compare(entries(), before);
    }

    function test_reply_with_nothing_pending_is_appended() {
        makePage();
        fake.chat.answer = "Out of the blue";
        fake.chatResponseReady();
        compare(entries(), ["companion|Out of the blue|ready||"]);
    }

    function test_history_change_waits_for_the_pending_reply() {
        makePage();
        fake.chat.history = { user: [{ text: "old question", id: "u1" }], companion: [{ text: "old answer", id: "c1" }] };
        verify(page.conversation.submitMessage("new question"));
        fake.chat.history = { user: [{ text: "old question", id: "u1" }, { text: "voice words", id: "u2" }],
                              companion: [{ text: "old answer", id: "c1" }, { text: "voice reply", id: "c2" }] };
        compare(texts(), ["old question", "old answer", "new question", "Thinking…"], "the list is untouched");
        verify(page.historySyncPending);
        fake.chat.answer = "new answer";
        fake.chatResponseReady();
        compare(texts(), ["old question", "old answer", "new question", "new answer"]);
        tryVerify(function () { return !page.historySyncPending; });
        compare(texts(), ["old question", "old answer", "voice words", "voice reply"], "rebuilt after the reply");
    }

    function test_reply_voice_data() {
        return [
            { tag: "voice on with a url", tts: true, url: "http://127.0.0.1:9/a.mp3", answer: "Hi", plays: 1 },
            { tag: "voice on, empty answer still speaks", tts: true, url: "http://127.0.0.1:9/a.mp3", answer: "", plays: 1 },
            { tag: "voice on without a url", tts: true, url: "", answer: "Hi", plays: 0 },
            { tag: "voice off", tts: false, url: "http://127.0.0.1:9/a.mp3", answer: "Hi", plays: 0 }
        ];
    }

    function test_reply_voice(data) {
        makePage();
        page.ttsEnabled = data.tts;
        verify(page.conversation.submitMessage("hello"));
        compare(lastSend()[3], data.tts);
        fake.chat.ttsUrl = data.url;
        fake.chat.answer = data.answer;
        fake.chatResponseReady();
        compare(fake.countOf("playTts"), 0, "the speech is asked for on the next turn");
        if (data.plays > 0) {
            tryVerify(function () { return fake.countOf("playTts") === 1; });
            compare(fake.callsOf("playTts")[0].args, [data.url]);
        } else {
            wait(0);
            compare(fake.countOf("playTts"), 0);
        }
    }

    // Companions and drafts.

    function test_drafts_follow_the_companion() {
        makePage();
        draft.text = "for Kessa";
        fake.activeCharacter = "lorin";
        compare(draft.text, "", "Lorin has no draft yet");
        draft.text = "for Lorin";
        fake.activeCharacter = "kessa";
        compare(draft.text, "for Kessa");
        fake.activeCharacter = "lorin";
        compare(draft.text, "for Lorin");
        compare(fake.countOf("stopTts"), 3);
    }

    function test_offline_start_keeps_the_drafts_and_sign_out_empties_them_data() {
        return [
            { tag: "cached_offline keeps them", state: "cached_offline", kept: true },
            { tag: "signed_out empties them", state: "signed_out", kept: false },
            { tag: "verification_required empties them", state: "verification_required", kept: false }
        ];
    }

    function test_offline_start_keeps_the_drafts_and_sign_out_empties_them(data) {
        makePage();
        draft.text = "for Kessa";
        fake.activeCharacter = "lorin";
        draft.text = "for Lorin";
        fake.auth.state = data.state;
        compare(draft.text, data.kept ? "for Lorin" : "");
        fake.activeCharacter = "kessa";
        compare(draft.text, data.kept ? "for Kessa" : "");
    }

    function test_companion_change_ends_the_pending_send_at_once() {
        makePage();
        fake.chat.history = { user: [{ text: "to Kessa", id: "u1" }], companion: [{ text: "from Kessa", id: "c1" }] };
        page.layoutSteps.setStageZoom(1.5);
        verify(page.conversation.submitMessage("still waiting"));
        fake.chatBusy = true;
        fake.clearCalls();
        fake.activeCharacter = "lorin";
        compare(fake.countOf("stopTts"), 1);
        compare(fake.countOf("cancelChatOperation"), 1);
        compare(page.pendingMessageIndex, -1, "nothing waits for the cancelled reply");
        verify(!page.chatTimeout.running);
        compare(texts(), ["to Kessa", "from Kessa"], "rebuilt without the cancelled entry");
        compare(page.stageZoom, 1, "the stage view is reset");
        compare(fake.countOf("loadHistory"), 0, "the load waits for the next turn");
        fake.chatBusy = false;
        tryVerify(function () { return fake.countOf("loadHistory") === 1; });
        compare(fake.callsOf("loadHistory")[0].args, ["lorin", "http://127.0.0.1:9", "ada@example.com", 40]);
        fake.chat.history = { user: [{ text: "to Lorin", id: "u9" }], companion: [] };
        compare(texts(), ["to Lorin"]);
    }

    function test_history_loads() {
        makePage();
        compare(fake.callsOf("loadHistory")[0].args, ["kessa", "http://127.0.0.1:9", "ada@example.com", 40],
                "the page loads at creation");
        fake.clearCalls();
        fake.chatBusy = true;
        page.conversation.loadMessages();
        compare(fake.countOf("loadHistory"), 0, "not while the chat is busy");
        fake.chatBusy = false;
        page.overlayMode = true;
        fake.chat.history = { user: [{ text: "while in the overlay" }] };
        compare(texts(), ["while in the overlay"], "the conversation runs on in the overlay");
        page.overlayMode = false;
        verify(page.historyRefreshTimer.running, "leaving the overlay asks for a fresh history");
        page.historyRefreshTimer.stop();
        page.historyRefreshTimer.triggered();
        compare(fake.countOf("loadHistory"), 1);
        page.visible = false;
        page.visible = true;
        verify(page.historyRefreshTimer.running, "coming back to Home does too");
        page.historyRefreshTimer.stop();
    }

    // The dock.

    function test_dock_state_data() {
        return [
            { tag: "idle, empty draft", draft: "", shows: "mic", micEnabled: true, placeholder: "Message Kessa…" },
            { tag: "idle, draft typed", draft: "hi", shows: "send", sendEnabled: true },
            { tag: "white space only", draft: "   ", shows: "mic", micEnabled: true },
            { tag: "1600 characters, no counter", draft: repeat("x", 1600), shows: "send", sendEnabled: true,
              counter: "" },
            { tag: "1601 characters, counter", draft: repeat("x", 1601), shows: "send", sendEnabled: true,
              counter: "1601 / 2000" },
            { tag: "2001 characters, danger and disabled", draft: repeat("x", 2001), shows: "send",
              sendEnabled: false, counter: "2001 / 2000", danger: true },
            { tag: "reply pending, empty draft", draft: "", chatBusy: true, shows: "send", sendEnabled: false },
            { tag: "runtime starting", draft: "", runtimeBusy: true, shows: "mic", micEnabled: false,
              micName: "Hold to record voice message" },
            { tag: "voice model loading", draft: "", session: true, voiceReady: false, shows: "mic",
              micEnabled: false, micName: "Loading voice model" },
            { tag: "session ready", draft: "", session: true, voiceReady: true, shows: "mic", micEnabled: true,
              micName: "Hold to record voice message" },
            { tag: "recording", draft: "", recording: true, shows: "mic", micEnabled: true,
              placeholder: "Recording… release to send", micName: "Release to send voice message" },
            { tag: "awaiting transcript", draft: "", awaiting: true, shows: "mic", micEnabled: false,
              placeholder: "Transcribing…" }
        ];
    }

    function test_dock_state(data) {
        makePage();
        fake.chatBusy = data.chatBusy === true;
        fake.runtimeBusy = data.runtimeBusy === true;
        fake.runtimeStatus.sessionActive = data.session === true;
        fake.runtimeStatus.voiceReady = data.voiceReady === true;
        page.micRecording = data.recording === true;
        page.awaitingTranscript = data.awaiting === true;
        draft.text = data.draft;
        const send = item("sendMessageButton");
        const mic = item("launcherMicButton");
        compare(send.visible, data.shows === "send");
        compare(mic.visible, data.shows === "mic");
        if (data.sendEnabled !== undefined)
            compare(send.enabled, data.sendEnabled);
        if (data.micEnabled !== undefined)
            compare(mic.enabled, data.micEnabled);
        if (data.micName !== undefined)
            compare(mic.Accessible.name, data.micName);
        if (data.placeholder !== undefined)
            compare(draft.placeholderText, data.placeholder);
        if (data.counter !== undefined) {
            const hint = item("messageLengthHint");
            compare(hint.visible, data.counter !== "");
            if (data.counter !== "")
                compare(hint.text, data.counter);
            compare(Qt.colorEqual(hint.color, Theme.danger), data.danger === true);
        }
        compare(Qt.colorEqual(item("messageComposer").border.color, Theme.danger), data.recording === true);
    }

    function test_enter_sends_and_shift_enter_breaks_the_line() {
        makePage();
        draft.forceActiveFocus();
        keyClick(Qt.Key_Return);
        compare(draft.text, "", "Enter in an empty composer inserts nothing");
        compare(fake.countOf("sendMessage"), 0);
        keyClick(Qt.Key_H);
        keyClick(Qt.Key_I);
        keyClick(Qt.Key_Return, Qt.ShiftModifier);
        keyClick(Qt.Key_O);
        compare(draft.text, "hi\no");
        keyClick(Qt.Key_Enter, Qt.ControlModifier);
        compare(fake.countOf("sendMessage"), 1);
        compare(lastSend()[0], "hi\no");
        compare(draft.text, "");
        fake.chatBusy = true;
        keyClick(Qt.Key_X);
        keyClick(Qt.Key_Return);
        compare(draft.text, "x", "a refused send keeps the text and adds no line");
    }

    function test_focus_composer_and_lobby_message() {
        makePage(null, { layoutMode: "companion_focus" });
        page.messageRequested.connect(function () { page.layoutMode = "split_chat_right"; });
        item("homeLobby").messageRequested();
        verify(draft.activeFocus, "the lobby's message action focuses the composer");
    }

    function test_voice_replies_switch() {
        makePage();
        const toggle = item("voiceRepliesToggle");
        compare(toggle.Accessible.name, "Voice replies off");
        compare(item("voiceRepliesLabel").text, "Voice off");
        toggle.clicked();
        verify(page.ttsEnabled);
        compare(toggle.Accessible.name, "Voice replies on");
        compare(fake.countOf("stopTts"), 0);
        toggle.clicked();
        verify(!page.ttsEnabled);
        compare(fake.countOf("stopTts"), 1, "turning voice off stops the speech");
    }

    function test_header_and_close() {
        makePage();
        compare(item("homeChatCompanionName").text, "Kessa");
        compare(item("homeChatCompanionStatus").text, "Ready");
        fake.runtimeStatus.state = "running";
        compare(item("homeChatCompanionStatus").text, "Online");
        // A runtime that runs is not enough: the backend it talks to must answer too.
        fake.auth.backendReachable = false;
        compare(item("homeChatCompanionStatus").text, "Offline");
        fake.auth.backendReachable = true;
        compare(item("homeChatCompanionStatus").text, "Online");
        item("closeChatButton").clicked();
        compare(closeSpy.count, 1);
    }

    function test_list_follows_the_latest_message() {
        makePage();
        const companion = [], user = [];
        for (let i = 0; i < 30; ++i) {
            user.push({ text: "question " + i, id: "u" + i });
            companion.push({ text: "answer " + i + " with a few more words to make a bubble", id: "c" + i });
        }
        fake.chat.history = { user: user, companion: companion };
        const list = item("chatHistoryList");
        // The rebuild scrolls on the turn after it.
        wait(0);
        tryVerify(function () { return list.contentHeight > list.height && list.atYEnd; }, 2000,
                  "a rebuild ends at the latest entry");
        const latest = item("latestMessagesButton");
        verify(!latest.visible);
        list.positionViewAtBeginning();
        dock.followLatest = false;
        verify(!list.atYEnd);
        verify(latest.visible);
        page.height = 700;
        wait(0);
        verify(!list.atYEnd, "a resize leaves the view where the user left it");
        latest.clicked();
        verify(dock.followLatest);
        verify(list.atYEnd);
        list.positionViewAtBeginning();
        dock.followLatest = false;
        verify(page.conversation.submitMessage("one more"));
        verify(list.atYEnd, "a send moves the view to the end");
    }

    // The voice message.

    function pressMic() {
        const mic = item("launcherMicButton");
        mousePress(mic, mic.width / 2, mic.height / 2);
    }

    function releaseMic() {
        const mic = item("launcherMicButton");
        mouseRelease(mic, mic.width / 2, mic.height / 2);
    }

    function newTranscript(text) {
        fake.runtimeStatus.transcript = text;
        fake.runtimeStatus.transcriptRevision = fake.runtimeStatus.transcriptRevision + 1;
    }

    function test_voice_message_is_sent_once() {
        makePage(function (c) {
            c.runtimeStatus.sessionActive = true;
            c.runtimeStatus.voiceReady = true;
        });
        pressMic();
        verify(page.micRecording);
        compare(fake.callsOf("setLauncherMicActive")[0].args, [true]);
        compare(fake.countOf("launchRuntime"), 0, "a session is already active");
        releaseMic();
        verify(!page.micRecording);
        verify(page.awaitingTranscript);
        compare(fake.callsOf("setLauncherMicActive")[1].args, [false]);
        verify(page.transcriptTimeout.running);
        verify(page.launcherSpeechIdleTimer.running);
        draft.text = "typed draft";
        newTranscript("  turn on the lights ");
        verify(!page.awaitingTranscript);
        verify(!page.transcriptTimeout.running);
        compare(fake.countOf("sendMessage"), 1);
        compare(lastSend()[0], "turn on the lights");
        compare(draft.text, "typed draft", "the typed draft is not touched");
        fake.chatBusy = false;
        page.pendingMessageIndex = -1;
        newTranscript("spoken in the overlay");
        compare(fake.countOf("sendMessage"), 1, "a later revision is only remembered");
        page.launcherSpeechIdleTimer.stop();
    }

    function test_press_without_a_session_starts_one() {
        makePage();
        pressMic();
        compare(fake.countOf("launchRuntime"), 1);
        fake.runtimeStatus.state = "starting";
        verify(page.micRecording, "the runtime starting keeps the recording");
        releaseMic();
        verify(page.awaitingTranscript);
        page.transcriptTimeout.stop();
        page.launcherSpeechIdleTimer.stop();
    }

    function test_stale_revisions_are_never_sent() {
        makePage(function (c) {
            c.runtimeStatus.transcript = "from before the page";
            c.runtimeStatus.transcriptRevision = 5;
        });
        compare(page.lastVoiceTranscriptRevision, 5);
        pressMic();
        releaseMic();
        page.conversation.transcriptArrived();
        compare(fake.countOf("sendMessage"), 0, "the revision seen at creation is never sent");
        verify(page.awaitingTranscript);
        fake.runtimeStatus.transcript = "said now";
        fake.runtimeStatus.transcriptRevision = 6;
        compare(fake.countOf("sendMessage"), 1);
        compare(lastSend()[0], "said now");
        fake.runtimeStatus.transcriptRevision = 5;
        compare(fake.countOf("sendMessage"), 1, "an older revision afterwards is not sent");
        page.transcriptTimeout.stop();
        page.launcherSpeechIdleTimer.stop();
    }

    function test_no_transcript_ends_with_a_notice() {
        makePage();
        pressMic();
        releaseMic();
        page.transcriptTimeout.stop();
        page.transcriptTimeout.triggered();
        verify(!page.awaitingTranscript);
        const notice = item("voiceMessageNotice");
        verify(notice.visible);
        compare(notice.text, "No words were recognised in your voice message. Hold the microphone button and try again.");
        newTranscript("too late");
        compare(fake.countOf("sendMessage"), 0, "a revision after the wait is only remembered");
        pressMic();
        verify(!notice.visible, "the next recording clears the notice");
        releaseMic();
        page.transcriptTimeout.stop();
        page.launcherSpeechIdleTimer.stop();
    }

    function test_empty_transcript_sends_nothing() {
        makePage();
        pressMic();
        releaseMic();
        newTranscript("   ");
        verify(!page.awaitingTranscript);
        compare(fake.countOf("sendMessage"), 0);
        page.launcherSpeechIdleTimer.stop();
    }

    function test_refused_transcript_goes_into_the_composer_data() {
        return [
            { tag: "chat busy, empty composer", busy: true, spoken: "what is the weather", typed: "",
              composer: "what is the weather",
              notice: "Nuvel is still busy. Your voice message is in the message field: send it when the reply has arrived." },
            { tag: "chat busy, after the typed draft", busy: true, spoken: "and tomorrow", typed: "typed",
              composer: "typed\nand tomorrow",
              notice: "Nuvel is still busy. Your voice message is in the message field: send it when the reply has arrived." },
            { tag: "too long", busy: false, spoken: repeat("talk ", 2005), typed: "",
              composer: repeat("talk ", 2005).trim(),
              notice: "Your voice message is longer than 2000 characters. It is in the message field: shorten it, then send it." }
        ];
    }

    function test_refused_transcript_goes_into_the_composer(data) {
        makePage();
        pressMic();
        releaseMic();
        fake.chatBusy = data.busy;
        draft.text = data.typed;
        newTranscript(data.spoken);
        compare(fake.countOf("sendMessage"), 0);
        compare(draft.text, data.composer, "nothing recognised is lost");
        compare(item("voiceMessageNotice").text, data.notice);
        fake.chatBusy = false;
        draft.text = draft.text.substring(0, 100);
        page.conversation.sendDraft();
        compare(item("voiceMessageNotice").text, "", "a send clears the notice");
        page.launcherSpeechIdleTimer.stop();
    }

    function test_transcript_during_a_typed_reply_is_not_sent() {
        makePage();
        verify(page.conversation.submitMessage("typed"));
        fake.chatBusy = true;
        page.awaitingTranscript = true;
        newTranscript("spoken");
        compare(fake.countOf("sendMessage"), 1);
        compare(page.pendingMessageIndex, 1, "the pending reply is unaffected");
        compare(page.messageStateAt(1), "pending");
    }

    function test_runtime_gone_during_a_recording_data() {
        return [
            { tag: "crashed", field: "state", value: "crashed" },
            { tag: "not running", field: "state", value: "not_running" },
            { tag: "stopping", field: "state", value: "stopping" },
            { tag: "session ended", field: "sessionActive", value: false }
        ];
    }

    function test_runtime_gone_during_a_recording(data) {
        makePage(function (c) {
            c.runtimeStatus.state = "running";
            c.runtimeStatus.sessionActive = true;
            c.runtimeStatus.voiceReady = true;
        });
        pressMic();
        fake.clearCalls();
        fake.runtimeStatus[data.field] = data.value;
        verify(!page.micRecording);
        verify(!page.awaitingTranscript);
        compare(fake.callsOf("setLauncherMicActive")[0].args, [false]);
        verify(!page.launcherSpeechIdleTimer.running, "the idle timer is not restarted");
        releaseMic();
        compare(fake.countOf("setLauncherMicActive"), 1, "releasing afterwards does nothing");
        verify(!page.awaitingTranscript);
    }

    function test_recording_clock() {
        makePage();
        pressMic();
        verify(page.recordingClock.running);
        for (let i = 0; i < 3; ++i)
            page.recordingClock.triggered();
        compare(item("launcherMicSeconds").text, "3s");
        releaseMic();
        verify(!page.recordingClock.running);
        page.transcriptTimeout.triggered();
        pressMic();
        compare(page.recordingSeconds, 0, "the next press starts from 0");
        releaseMic();
        page.transcriptTimeout.stop();
        page.launcherSpeechIdleTimer.stop();
    }

    function test_idle_session_is_stopped_data() {
        return [
            { tag: "launcher, session active", overlay: false, session: true, recording: false, stops: 1 },
            { tag: "overlay keeps its session", overlay: true, session: true, recording: false, stops: 0 },
            { tag: "recording again", overlay: false, session: true, recording: true, stops: 0 },
            { tag: "no session", overlay: false, session: false, recording: false, stops: 0 }
        ];
    }

    function test_idle_session_is_stopped(data) {
        makePage();
        fake.runtimeStatus.sessionActive = data.session;
        page.overlayMode = data.overlay;
        page.micRecording = data.recording;
        page.launcherSpeechIdleTimer.triggered();
        compare(fake.countOf("stopRuntime"), data.stops);
        page.micRecording = false;
        page.historyRefreshTimer.stop();
    }

    function test_entering_the_overlay_stops_the_idle_timer() {
        makePage(function (c) {
            c.runtimeStatus.sessionActive = true;
            c.runtimeStatus.voiceReady = true;
        });
        pressMic();
        releaseMic();
        verify(page.launcherSpeechIdleTimer.running);
        page.overlayMode = true;
        verify(!page.launcherSpeechIdleTimer.running);
        page.transcriptTimeout.stop();
    }

    function test_cancelled_press_ends_the_recording() {
        makePage();
        const mic = item("launcherMicButton");
        mousePress(mic, mic.width / 2, mic.height / 2);
        verify(page.micRecording);
        mouseMove(mic, mic.width * 3, mic.height * 3, 0, Qt.LeftButton);
        mouseRelease(mic, mic.width * 3, mic.height * 3);
        verify(!page.micRecording);
        verify(page.awaitingTranscript, "a cancelled press ends like a release");
        page.transcriptTimeout.stop();
        page.launcherSpeechIdleTimer.stop();
    }
}

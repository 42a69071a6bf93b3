import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The verify-e-mail mode of the sign-in page over the fake controller and a clock of the test's own: the
// challenges and refusals the account model receives, the countdowns they start, the texts of the error
// line, and the commands the buttons send. A result is played as the controller delivers it: the busy flag
// falls, the model changes, then the status and the error texts.
Item {
    id: root
    width: 1280
    height: 820

    Component {
        id: controllerComponent
        FakeAppController {}
    }
    Component {
        id: pageComponent
        SignInPage {
            anchors.fill: parent
        }
    }

    TestCase {
        id: testCase
        name: "EmailVerification"
        when: windowShown

        property var fake: null
        property var page: null
        property double time: 1.7e12

        function make() {
            time = 1.7e12;
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.auth.email = "ada@example.com";
            page = createTemporaryObject(pageComponent, root, {
                controller: fake,
                clock: function () { return testCase.time; }
            });
            fake.auth.state = "verification_required";
            waitForRendering(page);
            return page;
        }

        function item(name) {
            const found = findChild(page, name);
            verify(found !== null, name);
            return found;
        }

        // The page's clock ticks once a second; the test moves the time and delivers the tick.
        function advance(seconds) {
            for (let i = 0; i < seconds; ++i) {
                time += 1000;
                item("verificationClock").triggered();
            }
        }

        function sendButton() { return item("authSendCodeButton"); }
        function verifyButton() { return item("authVerifyButton"); }
        function errorLine() { return item("authVerificationError"); }
        function instruction() { return item("authVerificationInstruction").text; }
        function codeInput() { return item("authVerificationCodeInput"); }

        // A command the page sent is in flight, then its result arrives.
        function deliver(apply, status) {
            fake.authBusy = true;
            fake.authBusy = false;
            apply();
            fake.status = status === undefined ? "Verification updated" : status;
            if (fake.status !== "Error") {
                fake.errorMessage = "";
                fake.errorDomain = "";
            }
        }
        function challenge(id, expiresIn, resendAfter) {
            deliver(function () {
                fake.auth.verification = { challenge_id: id, email: "ada@example.com", expires_in: expiresIn,
                                           resend_after: resendAfter };
                fake.auth.verificationError = {};
            });
        }
        function refusal(code, retryAfter, status) {
            deliver(function () {
                const failure = { code: code, message: "backend words" };
                if (retryAfter !== undefined)
                    failure.retry_after = retryAfter;
                fake.auth.verificationError = failure;
            }, status);
        }
        function lostConnection(text) {
            fake.authBusy = true;
            fake.authBusy = false;
            fake.fail("auth", text);
        }
        function typeCode(code) {
            codeInput().forceActiveFocus();
            codeInput().text = "";
            for (let i = 0; i < code.length; ++i)
                keyClick(code.charAt(i));
        }

        function test_before_the_first_challenge() {
            make();
            compare(instruction(), "Send a six-digit code to this email address.");
            compare(item("authVerificationEmail").text, "ada@example.com");
            verify(!item("authVerificationCode").enabled);
            compare(sendButton().text, "Send code");
            verify(sendButton().enabled);
            verify(!verifyButton().enabled);
            verify(!errorLine().visible);
            mouseClick(sendButton());
            compare(fake.callsOf("requestEmailVerification")[0].args, [""]);
        }

        function test_a_challenge_counts_down_its_resend_wait_and_its_lifetime() {
            make();
            challenge("c1", 600, 60);
            compare(sendButton().text, "Resend in 60 seconds");
            verify(!sendButton().enabled);
            compare(instruction(), "Enter the six-digit code from your email. It expires in 10 minutes.");
            verify(item("authVerificationCode").enabled);
            advance(59);
            compare(sendButton().text, "Resend in 1 seconds");
            advance(1);
            compare(sendButton().text, "Send a new code");
            verify(sendButton().enabled);
            mouseClick(sendButton());
            compare(fake.callsOf("requestEmailVerification")[0].args, ["c1"]);
            advance(539);
            verify(item("authVerificationCode").enabled);
            advance(1);
            verify(!item("authVerificationCode").enabled);
            verify(!verifyButton().enabled);
            compare(instruction(), "This code expired. Request a new code to continue.");
            mouseClick(sendButton());
            compare(fake.callsOf("requestEmailVerification")[1].args, [""]);
        }

        function test_the_instruction_names_the_codes_real_lifetime_data() {
            return [
                { tag: "five minutes", lifetime: 300, text: "It expires in 5 minutes." },
                { tag: "one minute", lifetime: 60, text: "It expires in 1 minute." },
                { tag: "ninety seconds", lifetime: 90, text: "It expires in 90 seconds." }
            ];
        }
        function test_the_instruction_names_the_codes_real_lifetime(data) {
            make();
            challenge("c1", data.lifetime, 0);
            compare(instruction(), "Enter the six-digit code from your email. " + data.text);
        }

        function test_only_six_digits_can_be_typed_and_confirmed() {
            make();
            challenge("c1", 600, 60);
            typeCode("12a3b45");
            compare(codeInput().text, "12345");
            verify(!verifyButton().enabled);
            keyClick(Qt.Key_Return);
            compare(fake.countOf("confirmEmailVerification"), 0);
            typeCode("1234567");
            compare(codeInput().text, "123456");
            verify(verifyButton().enabled);
            keyClick(Qt.Key_Return);
            compare(fake.callsOf("confirmEmailVerification")[0].args, ["c1", "123456"]);
            mouseClick(verifyButton());
            compare(fake.countOf("confirmEmailVerification"), 2);
            fake.authBusy = true;
            verify(verifyButton().loading);
            verify(!verifyButton().enabled);
            verify(!sendButton().enabled);
            verify(!item("authVerificationSignOut").enabled);
            verify(!item("authVerificationCode").enabled);
        }

        function test_the_error_line_by_code_data() {
            return [
                { tag: "OTP_INVALID", code: "OTP_INVALID", text: "That code is incorrect. Try again." },
                { tag: "OTP_EXPIRED", code: "OTP_EXPIRED", text: "This code expired. Request a new code." },
                { tag: "RATE_LIMITED", code: "RATE_LIMITED", text: "Please wait before requesting another code." },
                { tag: "OTP_RESEND_THROTTLED", code: "OTP_RESEND_THROTTLED",
                  text: "Please wait before requesting another code." },
                { tag: "EMAIL_DELIVERY_UNAVAILABLE", code: "EMAIL_DELIVERY_UNAVAILABLE",
                  text: "We could not send the email. Try again shortly." },
                { tag: "EMAIL_CORRECTION_REQUIRED", code: "EMAIL_CORRECTION_REQUIRED",
                  text: "Update your email address in the Nuvel mobile app, then sign in again." },
                { tag: "OTP_NOT_FOUND shows no text of its own", code: "OTP_NOT_FOUND", text: "" },
                { tag: "an unknown code shows the controller's text", code: "SOMETHING_NEW", text: "",
                  controllerText: "Verification needs attention." }
            ];
        }
        function test_the_error_line_by_code(data) {
            make();
            challenge("c1", 600, 0);
            refusal(data.code, undefined, "Verification needs attention");
            if (data.controllerText) {
                fake.errorDomain = "auth";
                fake.errorMessage = data.controllerText;
            }
            const expected = data.controllerText ? data.controllerText : data.text;
            compare(page.verificationMessage, expected);
            compare(errorLine().visible, expected !== "");
        }

        function test_expiring_codes_ask_for_a_new_challenge_data() {
            return [{ tag: "OTP_EXPIRED", code: "OTP_EXPIRED" }, { tag: "OTP_NOT_FOUND", code: "OTP_NOT_FOUND" },
                    { tag: "OTP_INVALID_CHALLENGE", code: "OTP_INVALID_CHALLENGE" }];
        }
        function test_expiring_codes_ask_for_a_new_challenge(data) {
            make();
            challenge("c1", 600, 0);
            typeCode("123456");
            refusal(data.code);
            verify(page.serverExpired);
            compare(instruction(), "This code expired. Request a new code to continue.");
            verify(!item("authVerificationCode").enabled);
            verify(!verifyButton().enabled);
            // A refusal never empties the field.
            compare(codeInput().text, "123456");
            mouseClick(sendButton());
            compare(fake.callsOf("requestEmailVerification")[0].args, [""]);
        }

        function test_too_many_attempts_locks_for_the_wait_it_names() {
            make();
            challenge("c1", 600, 0);
            refusal("OTP_ATTEMPTS_EXCEEDED", 30);
            verify(page.locked);
            compare(instruction(), "Wait for the countdown before requesting a new code.");
            compare(errorLine().text, "Too many attempts. Request a new code in 30 seconds.");
            compare(sendButton().text, "Try again in 30 seconds");
            verify(!sendButton().enabled);
            advance(29);
            compare(errorLine().text, "Too many attempts. Request a new code in 1 seconds.");
            advance(1);
            verify(!page.locked);
            compare(errorLine().text, "Request a new code to continue.");
            compare(sendButton().text, "Send a new code");
            verify(sendButton().enabled);
            mouseClick(sendButton());
            compare(fake.callsOf("requestEmailVerification")[0].args, [""]);
            challenge("c2", 600, 60);
            compare(sendButton().text, "Resend in 60 seconds");
            verify(!page.serverExpired);
            verify(!errorLine().visible);
        }

        function test_too_many_attempts_without_a_wait_lasts_the_codes_lifetime() {
            make();
            challenge("c1", 120, 0);
            advance(20);
            refusal("OTP_ATTEMPTS_EXCEEDED");
            compare(page.retrySeconds, 100);
            advance(100);
            verify(!page.locked);
            // With the code already gone the lock still lasts a second.
            refusal("OTP_INVALID");
            refusal("OTP_ATTEMPTS_EXCEEDED");
            compare(page.retrySeconds, 1);
        }

        function test_resend_waits_data() {
            return [
                { tag: "RATE_LIMITED without a wait", code: "RATE_LIMITED", wait: 60 },
                { tag: "RATE_LIMITED with 15 s", code: "RATE_LIMITED", retryAfter: 15, wait: 15 },
                { tag: "OTP_RESEND_THROTTLED without a wait", code: "OTP_RESEND_THROTTLED", wait: 60 },
                { tag: "OTP_INVALID with 20 s", code: "OTP_INVALID", retryAfter: 20, wait: 20 },
                { tag: "OTP_INVALID without a wait", code: "OTP_INVALID", wait: 0 },
                { tag: "EMAIL_DELIVERY_UNAVAILABLE with 5 s", code: "EMAIL_DELIVERY_UNAVAILABLE", retryAfter: 5,
                  wait: 5 }
            ];
        }
        function test_resend_waits(data) {
            make();
            challenge("c1", 600, 0);
            refusal(data.code, data.retryAfter);
            compare(page.resendSeconds, data.wait);
            compare(sendButton().enabled, data.wait === 0);
            if (data.wait > 0)
                compare(sendButton().text, "Resend in " + data.wait + " seconds");
        }

        function test_a_new_challenge_resets_the_lock_the_expiry_and_the_field() {
            make();
            challenge("c1", 600, 0);
            typeCode("123");
            refusal("OTP_ATTEMPTS_EXCEEDED", 30);
            challenge("c2", 300, 30);
            verify(!page.locked);
            verify(!page.serverExpired);
            compare(page.retryAt, 0);
            compare(codeInput().text, "");
            compare(page.resendSeconds, 30);
        }

        // The newest failure is the one shown: a lost connection after a wrong code replaces the wrong
        // code's text, and a later coded refusal takes the line back.
        function test_the_newest_failure_is_shown() {
            make();
            challenge("c1", 600, 0);
            typeCode("123456");
            refusal("OTP_INVALID", undefined, "Verification needs attention");
            compare(errorLine().text, "That code is incorrect. Try again.");
            mouseClick(verifyButton());
            lostConnection("Could not reach Nuvel. Check your connection.");
            tryCompare(errorLine(), "text", "Could not reach Nuvel. Check your connection.");
            mouseClick(verifyButton());
            refusal("OTP_EXPIRED");
            tryCompare(errorLine(), "text", "This code expired. Request a new code.");
        }

        function test_a_coded_refusal_keeps_its_own_text_over_the_error_that_comes_with_it() {
            make();
            challenge("c1", 600, 0);
            typeCode("123456");
            mouseClick(verifyButton());
            fake.authBusy = true;
            fake.authBusy = false;
            fake.auth.verificationError = { code: "OTP_INVALID", message: "wrong" };
            fake.status = "Verification needs attention";
            fake.errorDomain = "auth";
            fake.errorMessage = "Your code was not accepted.";
            wait(0);
            compare(errorLine().text, "That code is incorrect. Try again.");
        }

        // The model reports nothing for a result equal to the one it holds (here: the busy flag falls and
        // nothing changes), and the countdown restarts anyway.
        function test_an_identical_refusal_restarts_its_countdown() {
            make();
            challenge("c1", 600, 0);
            refusal("RATE_LIMITED", 15);
            advance(15);
            verify(sendButton().enabled);
            mouseClick(sendButton());
            deliver(function () {});
            tryCompare(sendButton(), "text", "Resend in 15 seconds");
            verify(!sendButton().enabled);
            compare(errorLine().text, "Please wait before requesting another code.");
        }

        function test_an_identical_challenge_restarts_both_countdowns() {
            make();
            challenge("c1", 600, 60);
            advance(60);
            typeCode("12");
            mouseClick(sendButton());
            deliver(function () {});
            tryCompare(sendButton(), "text", "Resend in 60 seconds");
            compare(codeInput().text, "");
            compare(page.codeExpiresAt, time + 600 * 1000);
        }

        function test_a_command_that_fails_leaves_the_clocks_alone() {
            make();
            challenge("c1", 600, 60);
            advance(60);
            mouseClick(sendButton());
            lostConnection("Could not reach Nuvel.");
            tryCompare(errorLine(), "text", "Could not reach Nuvel.");
            compare(sendButton().text, "Send a new code");
        }

        function test_another_account_signs_out_and_stops_the_clock() {
            make();
            challenge("c1", 600, 0);
            refusal("OTP_ATTEMPTS_EXCEEDED", 30);
            verify(item("verificationClock").running);
            mouseClick(item("authVerificationSignOut"));
            compare(fake.countOf("signOut"), 1);
            fake.auth.state = "signed_out";
            compare(page.mode, "signin");
            verify(!item("verificationClock").running);
            verify(item("authForm").visible);
        }

        function test_entering_the_mode_clears_the_local_error_and_focuses_the_code() {
            make();
            challenge("c1", 600, 0);
            fake.auth.state = "signed_out";
            page.localError = "Passwords do not match.";
            fake.auth.state = "verification_required";
            compare(page.localError, "");
            verify(codeInput().activeFocus);
        }
    }
}

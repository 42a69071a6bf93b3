import QtQuick
import QtTest
import Nuvel.Desktop
import Nuvel.Testing

// The sign-in and account-creation page over the fake controller: the birth-date tables, the logo's source,
// what each mode shows, the page's own checks before a command goes out, and the recovery link.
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
        SignInPage {
            anchors.fill: parent
        }
    }

    TestCase {
        id: testCase
        name: "SignInPage"
        when: windowShown

        property var fake: null
        property var page: null

        function make(extra) {
            fake = createTemporaryObject(controllerComponent, testCase);
            const properties = extra || {};
            properties.controller = fake;
            page = createTemporaryObject(pageComponent, root, properties);
            waitForRendering(page);
            return page;
        }

        function item(name) {
            const found = findChild(page, name);
            verify(found !== null, name);
            return found;
        }

        function input(name) {
            return item(name + "Input");
        }

        function chooseDate(day, month, year) {
            const years = page.yearEntries;
            item("birthYearSelect").currentIndex = year === 0 ? 0 : years.indexOf(String(year));
            item("birthMonthSelect").currentIndex = month;
            item("birthDaySelect").currentIndex = day;
        }

        function fillCreateForm() {
            page.createMode = true;
            input("authNameField").text = "Ada";
            input("authEmailField").text = " ada@example.com";
            input("authPasswordField").text = "secret-1";
            input("authConfirmPasswordField").text = "secret-1";
            chooseDate(9, 3, 2001);
        }

        function test_valid_birth_dates_data() {
            return [
                { tag: "a leap day", value: "2024-02-29", valid: true },
                { tag: "a leap day of 2000", value: "2000-02-29", valid: true },
                { tag: "no leap day in 2023", value: "2023-02-29", valid: false },
                { tag: "no leap day in 1900", value: "1900-02-29", valid: false },
                { tag: "April has 30 days", value: "2024-04-31", valid: false },
                { tag: "month 00", value: "2024-00-10", valid: false },
                { tag: "month 13", value: "2024-13-01", valid: false },
                { tag: "day 00", value: "2024-01-00", valid: false },
                { tag: "empty", value: "", valid: false },
                { tag: "two-digit year", value: "24-01-01", valid: false },
                { tag: "one-digit month", value: "2024-1-01", valid: false },
                { tag: "trailing blank", value: "2024-01-01 ", valid: false },
                { tag: "slashes", value: "2024/01/01", valid: false },
                { tag: "an ordinary day", value: "1987-12-31", valid: true }
            ];
        }
        function test_valid_birth_dates(data) {
            make();
            compare(page.validBirthDate(data.value), data.valid);
        }

        function test_days_in_the_selected_month_data() {
            const thisYear = new Date().getFullYear();
            const leap = (thisYear % 4 === 0 && thisYear % 100 !== 0) || thisYear % 400 === 0;
            return [
                { tag: "February 2000", month: 2, year: 2000, days: 29 },
                { tag: "February 2024", month: 2, year: 2024, days: 29 },
                { tag: "February 1900", month: 2, year: 1900, days: 28 },
                { tag: "February 2023", month: 2, year: 2023, days: 28 },
                { tag: "February of no year follows this year", month: 2, year: 0, days: leap ? 29 : 28 },
                { tag: "April", month: 4, year: 2024, days: 30 },
                { tag: "December", month: 12, year: 1999, days: 31 },
                { tag: "no month", month: 0, year: 2023, days: 31 }
            ];
        }
        function test_days_in_the_selected_month(data) {
            make({ createMode: true });
            chooseDate(0, data.month, data.year);
            compare(page.daysInSelectedMonth(), data.days);
            // The heading and one entry a day.
            compare(item("birthDaySelect").count, data.days + 1);
        }

        function test_the_year_list_runs_from_this_year_to_1900() {
            make();
            const years = page.yearEntries;
            compare(years[0], "Year");
            compare(years[1], String(new Date().getFullYear()));
            compare(years[years.length - 1], "1900");
            compare(years.length, new Date().getFullYear() - 1899 + 1);
            compare(item("birthMonthSelect").count, 13);
        }

        function test_the_selected_birth_date() {
            make({ createMode: true });
            compare(page.selectedBirthDate(), "");
            chooseDate(9, 3, 0);
            compare(page.selectedBirthDate(), "");
            chooseDate(9, 3, 2001);
            compare(page.selectedBirthDate(), "2001-03-09");
            chooseDate(0, 3, 2001);
            compare(page.selectedBirthDate(), "");
        }

        function test_a_day_past_the_new_months_end_goes_back_to_the_heading() {
            make({ createMode: true });
            chooseDate(31, 1, 2024);
            compare(page.selectedBirthDate(), "2024-01-31");
            item("birthMonthSelect").currentIndex = 4;
            compare(item("birthDaySelect").currentIndex, 0);
            compare(page.selectedBirthDate(), "");
            chooseDate(29, 2, 2024);
            compare(page.selectedBirthDate(), "2024-02-29");
            item("birthYearSelect").currentIndex = page.yearEntries.indexOf("2023");
            compare(page.selectedBirthDate(), "");
            // A day that still exists stays chosen.
            chooseDate(15, 2, 2024);
            item("birthMonthSelect").currentIndex = 6;
            compare(page.selectedBirthDate(), "2024-06-15");
        }

        function test_logo_source_data() {
            return [
                { tag: "no artwork records", assets: [], source: "qrc:/icons/nuvel-launcher.ico" },
                { tag: "a record without the logo", assets: [{ characterId: "kessa" }],
                  source: "qrc:/icons/nuvel-launcher.ico" },
                { tag: "an empty logo path", assets: [{ authLogoFilePath: "" }],
                  source: "qrc:/icons/nuvel-launcher.ico" },
                { tag: "a Windows path", assets: [{ authLogoFilePath: "C:\\Nuvel\\portraits\\nuvel-auth-logo.png" }],
                  source: "file:///C:/Nuvel/portraits/nuvel-auth-logo.png" },
                { tag: "the extended-length prefix",
                  assets: [{ authLogoFilePath: "\\\\?\\C:\\Nuvel\\nuvel-auth-logo.png" }],
                  source: "file:///C:/Nuvel/nuvel-auth-logo.png" },
                { tag: "a POSIX path", assets: [{ authLogoFilePath: "/opt/nuvel/portraits/nuvel-auth-logo.png" }],
                  source: "file:///opt/nuvel/portraits/nuvel-auth-logo.png" },
                { tag: "only the first record counts",
                  assets: [{ authLogoFilePath: "/a/one.png" }, { authLogoFilePath: "/a/two.png" }],
                  source: "file:///a/one.png" }
            ];
        }
        function test_logo_source(data) {
            make();
            // The paths name no file on this machine: the image says so once.
            if (data.source.startsWith("file:"))
                ignoreWarning(new RegExp("QQuickImage: Cannot open: " + data.source.replace(/[.?]/g, "\\$&") + "$"));
            fake.characters.assets = data.assets;
            compare(page.logoSource(), data.source);
            compare(item("authLogoImage").source.toString(), data.source);
        }

        function test_what_each_form_mode_shows() {
            make();
            compare(page.mode, "signin");
            compare(page.Accessible.name, "Sign in to Nuvel");
            compare(item("authTitle").text, "Welcome back");
            compare(item("authSwitchPrompt").text, "Don't have an account?");
            compare(item("authSwitchLabel").text, "Sign up");
            verify(!item("authNameField").visible);
            verify(!item("authConfirmPasswordField").visible);
            verify(!item("authBirthDateRow").visible);
            verify(item("authForgotPasswordButton").visible);
            verify(item("authDeviceNote").visible);
            compare(item("authSubmitButton").text, "Sign in");
            compare(item("authSubmitButton").iconName, "login");
            compare(item("authVerificationBlock").visible, false);

            mouseClick(item("authSwitchLink"));
            compare(page.mode, "create");
            compare(page.Accessible.name, "Create Nuvel account");
            compare(item("authTitle").text, "Create your account");
            compare(item("authSubtitle").text, "Sign up to get started with Nuvel Launcher");
            compare(item("authSwitchLabel").text, "Log in");
            verify(item("authNameField").visible);
            verify(item("authConfirmPasswordField").visible);
            verify(item("authBirthDateRow").visible);
            verify(!item("authForgotPasswordButton").visible);
            verify(!item("authDeviceNote").visible);
            compare(item("authSubmitButton").iconName, "user-plus");

            fake.auth.state = "verification_required";
            compare(page.mode, "verify");
            compare(item("authTitle").text, "Verify your email");
            verify(!item("authForm").visible);
            verify(!item("authSwitchRow").visible);
            verify(item("authVerificationBlock").visible);
            fake.auth.state = "signed_out";
            compare(page.mode, "create");
        }

        function test_sign_in_sends_what_was_typed_and_empties_the_password() {
            make();
            verify(!item("authSubmitButton").enabled);
            input("authEmailField").text = " Ada@Example.com ";
            verify(!item("authSubmitButton").enabled);
            input("authPasswordField").text = "pw";
            verify(item("authSubmitButton").enabled);
            mouseClick(item("authSubmitButton"));
            compare(fake.countOf("signIn"), 1);
            compare(fake.callsOf("signIn")[0].args, [" Ada@Example.com ", "pw"]);
            compare(input("authPasswordField").text, "");
            compare(input("authEmailField").text, " Ada@Example.com ");
        }

        function test_enter_in_the_password_submits_even_with_an_empty_address() {
            make();
            input("authPasswordField").text = "pw";
            verify(!item("authSubmitButton").enabled);
            input("authPasswordField").forceActiveFocus();
            keyClick(Qt.Key_Return);
            compare(fake.callsOf("signIn")[0].args, ["", "pw"]);
            compare(input("authPasswordField").text, "");
            fake.fail("auth", "Email is required.");
            compare(item("authErrorText").text, "Email is required.");
            verify(item("authErrorBox").visible);
            // Enter in the e-mail field does nothing.
            input("authEmailField").forceActiveFocus();
            keyClick(Qt.Key_Return);
            compare(fake.countOf("signIn"), 1);
        }

        function test_create_account_checks_passwords_first_then_the_date() {
            make();
            fillCreateForm();
            input("authConfirmPasswordField").text = "other";
            chooseDate(0, 0, 0);
            input("authConfirmPasswordField").forceActiveFocus();
            keyClick(Qt.Key_Return);
            compare(page.localError, "Passwords do not match.");
            compare(item("authErrorText").text, "Passwords do not match.");
            compare(fake.countOf("createAccount"), 0);
            compare(input("authPasswordField").text, "secret-1");
            compare(input("authConfirmPasswordField").text, "other");

            input("authConfirmPasswordField").text = "secret-1";
            verify(!item("authSubmitButton").enabled);
            keyClick(Qt.Key_Return);
            compare(page.localError, "Birth date must be a valid date.");
            compare(fake.countOf("createAccount"), 0);
            compare(input("authPasswordField").text, "secret-1");

            chooseDate(9, 3, 2001);
            verify(item("authSubmitButton").enabled);
            mouseClick(item("authSubmitButton"));
            compare(page.localError, "");
            compare(fake.callsOf("createAccount")[0].args, [" ada@example.com", "secret-1", "Ada", "2001-03-09"]);
            compare(input("authPasswordField").text, "");
            compare(input("authConfirmPasswordField").text, "");
        }

        function test_a_local_error_wins_over_the_controllers_until_the_next_submission() {
            make();
            fake.fail("auth", "Session expired. Sign in again.");
            compare(item("authErrorText").text, "Session expired. Sign in again.");
            fillCreateForm();
            input("authConfirmPasswordField").text = "x";
            page.submit();
            compare(item("authErrorText").text, "Passwords do not match.");
            page.createMode = false;
            input("authPasswordField").text = "pw";
            page.submit();
            compare(item("authErrorText").text, "Session expired. Sign in again.");
        }

        function test_while_busy_nothing_goes_out() {
            make();
            input("authEmailField").text = "a@b.c";
            input("authPasswordField").text = "pw";
            fake.authBusy = true;
            verify(!item("authSubmitButton").enabled);
            verify(item("authSubmitButton").loading);
            verify(!item("authSwitchLink").enabled);
            verify(!item("authEmailField").enabled);
            verify(!item("authForgotPasswordButton").enabled);
            page.submit();
            compare(fake.countOf("signIn"), 0);
            compare(input("authPasswordField").text, "pw");
            fake.authBusy = false;
            verify(item("authSubmitButton").enabled);
        }

        function test_switching_keeps_the_address_and_empties_both_passwords() {
            make();
            input("authEmailField").text = "ada@example.com";
            input("authPasswordField").text = "pw";
            page.localError = "Passwords do not match.";
            page.switchMode();
            compare(page.createMode, true);
            compare(page.localError, "");
            input("authNameField").text = "Ada";
            input("authPasswordField").text = "pw";
            input("authConfirmPasswordField").text = "pw";
            chooseDate(2, 2, 2002);
            page.switchMode();
            compare(input("authEmailField").text, "ada@example.com");
            compare(input("authPasswordField").text, "");
            compare(input("authConfirmPasswordField").text, "");
            verify(input("authEmailField").activeFocus);
            page.switchMode();
            compare(input("authNameField").text, "Ada");
            compare(page.selectedBirthDate(), "2002-02-02");
        }

        // The birth-date lists open as every drop-down of the program: the themed list, at most 320 pixels
        // high and scrolling, with the theme's selection rather than the style's white highlight.
        function test_the_birth_date_lists_are_the_programs_drop_down() {
            make({ createMode: true });
            const years = item("birthYearSelect");
            years.popup.open();
            tryCompare(years.popup, "opened", true);
            compare(years.popup.objectName, "comboPopup");
            verify(years.popup.height <= 320, "at most 320 high, not the window's height: " + years.popup.height);
            verify(findChild(years.popup.contentItem, "comboScrollBar").visible, "the long list scrolls");
            compare(years.popup.background.color, Theme.surfaceSolid);
            // The entry chosen is the highlighted one when the list opens.
            const list = years.popup.contentItem;
            compare(list.objectName, "comboList");
            tryVerify(function () { return list.currentItem !== null; });
            compare(list.currentItem.background.color, Theme.selection);
            years.popup.close();
        }

        // "This device keeps you signed in." is a statement: it is drawn with a plain mark, not as a ticked
        // box that looks like a control but does nothing.
        function test_the_device_note_is_not_drawn_as_a_check_box() {
            make();
            const note = item("authDeviceNote");
            verify(note.visible);
            const mark = item("authDeviceNoteIcon");
            verify(mark.kind !== "check", mark.kind);
            for (let i = 0; i < note.children.length; ++i) {
                const child = note.children[i];
                verify(!(child.gradient || (child.color !== undefined && child.radius !== undefined && child.width === child.height
                                            && Qt.colorEqual(child.color, Theme.accent))),
                       "no accent box in the note");
            }
        }

        function test_the_secret_field_reveals_on_request() {
            make();
            const password = input("authPasswordField");
            compare(password.echoMode, TextInput.Password);
            const reveal = item("authPasswordFieldReveal");
            compare(reveal.Accessible.name, "Show password");
            mouseClick(reveal);
            compare(password.echoMode, TextInput.Normal);
            compare(reveal.Accessible.name, "Hide password");
            password.text = "";
            verify(item("authPasswordField").reveal);
            compare(input("authEmailField").echoMode, TextInput.Normal);
            verify(!findChild(page, "authEmailFieldReveal").visible);
        }

        function test_the_recovery_page_opens_on_the_configured_host() {
            const opened = [];
            let answer = true;
            make({ publicWebHost: "accounts.example.test", openExternally: function (url) {
                opened.push(url.toString());
                return answer;
            } });
            compare(page.passwordRecoveryUrl.toString(), "https://accounts.example.test/account/recover");
            mouseClick(item("authForgotPasswordButton"));
            compare(opened, ["https://accounts.example.test/account/recover"]);
            compare(page.localError, "");
            answer = false;
            mouseClick(item("authForgotPasswordButton"));
            compare(page.localError,
                    "Could not open account recovery. Visit accounts.example.test/account/recover in your browser.");
        }

        function test_the_panel_follows_the_window_width_data() {
            return [
                { tag: "1099 px centres the panel", width: 1099, promo: false, x: 353, panel: 394 },
                { tag: "1100 px moves it to 58 %", width: 1100, promo: true, x: 638, panel: 394 },
                { tag: "300 px", width: 300, promo: false, x: 24, panel: 252 }
            ];
        }
        function test_the_panel_follows_the_window_width(data) {
            make();
            page.anchors.fill = undefined;
            page.width = data.width;
            page.height = 820;
            compare(item("authPromo").visible, data.promo);
            compare(item("authPanel").width, data.panel);
            compare(item("authPanel").x, data.x);
        }

        function test_a_short_window_scrolls_the_panel() {
            make({ createMode: true });
            page.anchors.fill = undefined;
            page.width = 900;
            page.height = 300;
            compare(item("authPanel").y, 24);
            compare(item("authScroller").contentHeight, item("authPanel").height + 48);
            page.height = 2000;
            compare(item("authScroller").contentHeight, 2000);
        }

        // In the window: the page shows while signed out, gives way to the signed-in shell and the
        // onboarding once the address is verified, and comes back in its mode after a deletion.
        function test_in_the_window_from_sign_in_to_onboarding_and_back() {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.appUpdate.state = "current";
            fake.content.state = "ready";
            const win = createTemporaryObject(windowComponent, testCase, { controller: fake });
            win.screenList = [{ name: "MAIN", virtualX: 0, virtualY: 0, width: 1920, height: 1080,
                                devicePixelRatio: 1 }];
            win.currentScreen = null;
            waitForRendering(win.contentItem);
            page = findChild(win, "signInPage");
            verify(page.visible);
            input("authEmailField").text = "ada@example.com";
            input("authPasswordField").forceActiveFocus();
            keyClick("p");
            keyClick("w");
            keyClick(Qt.Key_Return);
            compare(fake.callsOf("signIn")[0].args, ["ada@example.com", "pw"]);
            fake.auth.state = "verification_required";
            verify(page.visible);
            compare(page.mode, "verify");
            fake.auth.state = "signed_in";
            fake.settings.revision = 1;
            verify(!page.visible);
            verify(findChild(win, "layoutOnboardingPage").visible);
            fake.auth.state = "signed_out";
            verify(page.visible);
            compare(page.mode, "signin");
            compare(input("authEmailField").text, "ada@example.com");
            compare(input("authPasswordField").text, "");
        }
    
        // A deleted account leaves nothing of itself on the page the user lands on: the form is empty, in
        // sign-in mode, and says that the account was deleted; a sign-out keeps the form as it was.
        function test_after_a_deletion_the_page_is_empty_and_says_so() {
            fake = createTemporaryObject(controllerComponent, testCase);
            fake.appUpdate.state = "current";
            fake.content.state = "ready";
            const win = createTemporaryObject(windowComponent, testCase, { controller: fake });
            waitForRendering(win.contentItem);
            page = findChild(win, "signInPage");
            fillCreateForm();
            fake.auth.state = "signed_in";
            fake.auth.email = "ada@example.com";
            fake.settings.revision = 1;
            win.routeIndex = 3;
            const settings = findChild(win, "settingsPage");
            settings.openDeleteDialog();
            findChild(settings, "deleteAccountConfirmation").text = "DELETE";
            settings.confirmDeletion();
            compare(fake.countOf("deleteAccount"), 1);
            fake.auth.state = "signed_out";
            verify(page.visible);
            compare(page.mode, "signin");
            for (const name of ["authNameField", "authEmailField", "authPasswordField", "authConfirmPasswordField"])
                compare(input(name).text, "", name);
            compare(page.selectedBirthDate(), "");
            const notice = item("authNoticeText");
            verify(notice.visible);
            compare(notice.text, "Your Nuvel account was deleted.");
            // The note goes with the next thing the user does.
            page.switchMode();
            verify(!item("authNoticeText").visible);
        }
    }
}

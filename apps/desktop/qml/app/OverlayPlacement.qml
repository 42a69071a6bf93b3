import QtQuick
import QtQuick.Controls.Basic
import Nuvel.Desktop

// Where the overlay window stands and how large it is: the screen it is on, the placement kept from the last
// run, the scale and its preview, and hiding the character at the screen's edge. The window holds the state;
// these are its steps.
QtObject {
    required property ApplicationWindow window

    function screenForName(name) {
        const screens = window.screenList || [];
        for (let i = 0; i < screens.length; ++i) {
            if (screens[i].name === name)
                return screens[i];
        }
        return fallbackScreen();
    }

    function fallbackScreen() {
        if (window.currentScreen)
            return window.currentScreen;
        const screens = window.screenList || [];
        return screens.length > 0 ? screens[0] : null;
    }

    function screenForGeometry(windowX, windowY, windowWidth, windowHeight) {
        const cx = windowX + windowWidth / 2;
        const cy = windowY + windowHeight / 2;
        const screens = window.screenList || [];
        for (let i = 0; i < screens.length; ++i) {
            const s = screens[i];
            if (s.virtualX <= cx && cx < s.virtualX + s.width && s.virtualY <= cy && cy < s.virtualY + s.height)
                return s;
        }
        return fallbackScreen();
    }

    function clampToScreen(targetScreen) {
        if (!targetScreen)
            return;
        window.width = Math.max(window.minimumWidth, Math.min(window.width, targetScreen.width));
        window.height = Math.max(window.minimumHeight, Math.min(window.height, targetScreen.height));
        window.x = Math.max(targetScreen.virtualX,
                            Math.min(window.x, targetScreen.virtualX + targetScreen.width - window.width));
        window.y = Math.max(targetScreen.virtualY,
                            Math.min(window.y, targetScreen.virtualY + targetScreen.height - window.height));
    }

    // Only a screen of the platform can hold the window; the screens of a test are places, not outputs.
    function moveToScreen(target) {
        const screens = Application.screens;
        for (let i = 0; i < screens.length; ++i) {
            if (screens[i] === target) {
                window.screen = target;
                return;
            }
        }
    }

    function placeAtDefaultSpot(target) {
        window.x = target.virtualX + target.width - window.width - 32;
        window.y = target.virtualY + Math.round((target.height - window.height) / 2);
    }

    function restoreOverlayPlacement(targetScreenName) {
        window.applyingPlacement = true;
        const stored = window.controller ? window.controller.overlayPlacement : null;
        if (stored && stored.schemaVersion === 1) {
            window.overlayScale = boundedOverlayScale(stored.characterScale ? stored.characterScale : 1);
            window.overlayScalePreview = window.overlayScale;
            const target = screenForName(targetScreenName);
            if (target)
                moveToScreen(target);
            window.width = Math.round(window.overlayBaseWidth * window.overlayScale);
            window.height = Math.round(window.overlayBaseHeight * window.overlayScale);
            if (target && stored.screenName !== target.name) {
                placeAtDefaultSpot(target);
            } else {
                const cx = stored.x + stored.width / 2;
                const cy = stored.y + stored.height / 2;
                window.x = Math.round(cx - window.width / 2);
                window.y = Math.round(cy - window.height / 2);
            }
            clampToScreen(target);
        } else {
            window.overlayScale = 1;
            window.overlayScalePreview = 1;
            const target = screenForName(targetScreenName);
            window.width = window.overlayBaseWidth;
            window.height = window.overlayBaseHeight;
            if (target) {
                placeAtDefaultSpot(target);
                clampToScreen(target);
            }
        }
        window.applyingPlacement = false;
        window.placementReady = true;
    }

    function persistOverlayPlacement() {
        if (!window.placementReady)
            return;
        const px = window.hiddenOverlayPositionStored ? window.hiddenOverlayX : window.x;
        const py = window.hiddenOverlayPositionStored ? window.hiddenOverlayY : window.y;
        const target = screenForGeometry(px, py, window.width, window.height);
        const ratio = target && target.devicePixelRatio > 0 ? target.devicePixelRatio : 1.0;
        window.controller.saveOverlayPlacement(Math.round(px), Math.round(py), Math.round(window.width),
                                               Math.round(window.height), window.overlayScale,
                                               target ? target.name : "", ratio);
    }

    function schedulePlacementSave() {
        if (window.overlayMode && window.placementReady && !window.applyingPlacement)
            window.placementSaveTimer.restart();
    }

    function boundedOverlayScale(scale) {
        const bounded = Math.min(window.maximumOverlayScale, Math.max(window.minimumOverlayScale, scale));
        return Math.round(bounded * 100) / 100;
    }

    function previewOverlayScale(scale) {
        if (!window.overlayMode)
            return;
        window.overlayScalePreviewActive = true;
        window.overlayScalePreview = boundedOverlayScale(scale);
    }

    function beginOverlayScalePreview() {
        window.overlayScalePreview = window.overlayScale;
        window.overlayScalePreviewActive = true;
    }

    function commitOverlayScalePreview() {
        if (!window.overlayScalePreviewActive)
            return;
        const next = window.overlayScalePreview;
        window.overlayScalePreviewActive = false;
        applyOverlayScale(next);
    }

    function applyOverlayScale(scale) {
        if (!window.overlayMode)
            return;
        const next = boundedOverlayScale(scale);
        const target = screenForGeometry(window.x, window.y, window.width, window.height);
        const cx = window.x + window.width / 2;
        const cy = window.y + window.height / 2;
        window.overlayScale = next;
        window.overlayScalePreview = next;
        window.overlayScalePreviewActive = false;
        window.width = Math.round(window.overlayBaseWidth * next);
        window.height = Math.round(window.overlayBaseHeight * next);
        window.x = Math.round(cx - window.width / 2);
        window.y = Math.round(cy - window.height / 2);
        clampToScreen(target);
        schedulePlacementSave();
    }

    function setOverlayScale(scale) {
        applyOverlayScale(scale);
    }

    function resizeOverlay(scale) {
        setOverlayScale(window.overlayScale * scale);
    }

    function hideOverlayCharacter() {
        window.closeOverlayMenu();
        window.placementSaveTimer.stop();
        persistOverlayPlacement();
        window.hiddenOverlayX = window.x;
        window.hiddenOverlayY = window.y;
        window.hiddenOverlayPositionStored = true;
        window.overlayCharacterHidden = true;
        window.hiddenToastVisible = true;
        window.hiddenToastTimeout.restart();
        const target = screenForGeometry(window.x, window.y, window.width, window.height);
        if (target) {
            window.applyingPlacement = true;
            window.x = target.virtualX + target.width - window.width;
            window.y = target.virtualY + Math.round((target.height - window.height) / 2);
            window.applyingPlacement = false;
        }
    }

    function restoreOverlayCharacter() {
        if (window.hiddenOverlayPositionStored) {
            window.applyingPlacement = true;
            window.x = window.hiddenOverlayX;
            window.y = window.hiddenOverlayY;
            window.applyingPlacement = false;
            window.hiddenOverlayPositionStored = false;
        }
        window.overlayCharacterHidden = false;
        window.hiddenToastVisible = false;
        window.hiddenToastTimeout.stop();
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Nuvel.Desktop
import "ShopRules.js" as Rules

// The question before a purchase: the item, its price and the balance after it.
ShopCatalogDialog {
    id: purchaseDialog
    objectName: "shopPurchaseDialog"
    required property Item page
    width: Math.min(420, page.width - 48)
    title: qsTr("Confirm purchase")
    standardButtons: Dialog.Ok | Dialog.Cancel
    onOpened: {
        const ok = standardButton(Dialog.Ok);
        if (!ok)
            return;
        ok.text = qsTr("Buy");
        ok.objectName = "shopConfirmPurchaseButton";
        ok.enabled = Qt.binding(function () {
            return !page.shopBusy && page.canPurchase(page.pendingItem);
        });
    }
    onAccepted: page.confirmPurchase()

    Text {
        objectName: "shopPurchaseSummary"
        width: Theme.shop.purchaseTextWidth
        wrapMode: Text.Wrap
        text: page.pendingItem
              ? qsTr("Buy %1 for %2 Gems?\n\nBalance after purchase: %3 Gems.")
                    .arg(Rules.textOf(page.pendingItem.name))
                    .arg(page.wholeNumber(page.pendingItem.price))
                    .arg(page.wholeNumber(Math.max(0, page.balance - Number(page.pendingItem.price))))
              : qsTr("This item is no longer available. Close this dialog and refresh the shop.")
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBodyLarge
        color: Theme.ink
    }
}

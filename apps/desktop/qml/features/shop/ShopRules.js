.pragma library

// The shop's catalog rules as plain functions of the shop model's values, shared by the shop page and the
// window (which resolves the home background with the same ownership rule). Nothing here keeps state: every
// function takes what it reads, so a table test can drive it and the page's bindings re-run it whenever the
// model changes. Entries are item maps of the model, unchanged, or bundle entries built by bundleItem();
// bundle entries are built afresh at every evaluation, so entries are compared by key, never by identity.

var originalLookKey = "original-look";
var shopGroups = ["Featured", "Accessories", "Backgrounds", "Gems"];
var wardrobeGroups = ["Accessories", "Backgrounds"];

function listOf(value) {
    return value ? value : [];
}

function textOf(value) {
    return value === undefined || value === null ? "" : String(value);
}

function idText(id) {
    // A 64-bit id arrives as a number; an integral one is written as its plain digits, never as 1e+21.
    if (typeof id === "number" && Number.isInteger(id))
        return id.toFixed(0);
    return textOf(id);
}

function bundleItem(bundle) {
    return {
        isBundle: true,
        id: bundle.id,
        name: bundle.name,
        description: bundle.description,
        character: bundle.character,
        serverAvailable: bundle.serverAvailable,
        imageUrl: bundle.imageUrl,
        itemIds: listOf(bundle.itemIds),
        price: bundle.totalPrice,
        category: "Bundle",
        isCharacterRelated: true,
        purchaseKind: "backend"
    };
}

function keyFor(item) {
    if (!item)
        return "";
    return (item.isBundle === true ? "bundle-" : "item-") + idText(item.id);
}

function groupFor(item) {
    if (!item)
        return "";
    if (item.isBundle === true)
        return "Bundles";
    if (item.category === "Gem")
        return "Gems";
    if (item.category === "BG")
        return "Backgrounds";
    return "Accessories";
}

function categoryIcon(group) {
    if (group === "Gems")
        return "gem";
    if (group === "Backgrounds")
        return "screen";
    if (group === "Featured")
        return "grid";
    return "hanger";
}

function groupsFor(wardrobeMode) {
    return wardrobeMode ? wardrobeGroups : shopGroups;
}

// What an owned entry grants: a missing amount counts as one, an amount of 0 as nothing. The window's
// background check uses this same rule, so a background the shop calls owned is one the home page accepts.
function grantedAmount(ownedEntry) {
    if (ownedEntry.amount === undefined || ownedEntry.amount === null)
        return 1;
    const amount = Number(ownedEntry.amount);
    return isNaN(amount) || amount <= 0 ? 0 : amount;
}

function sameId(a, b) {
    return a !== undefined && a !== null && b !== undefined && b !== null && Number(a) === Number(b);
}

function ownedEntryFor(itemId, character, owned) {
    const entries = listOf(owned);
    for (let i = 0; i < entries.length; ++i) {
        const entry = entries[i];
        if (!sameId(entry.shopItemId, itemId))
            continue;
        if (character !== undefined && textOf(entry.character) !== textOf(character))
            continue;
        if (grantedAmount(entry) > 0)
            return entry;
    }
    return null;
}

// The one ownership rule. A bundle is owned (1) when every one of its items is owned for the bundle's
// character; an item is owned for its own character when it belongs to one, and by anyone's entry otherwise.
function ownedAmount(item, owned) {
    if (!item)
        return 0;
    if (item.isBundle === true) {
        const ids = listOf(item.itemIds);
        if (ids.length === 0)
            return 0;
        for (let i = 0; i < ids.length; ++i) {
            if (ownedEntryFor(ids[i], textOf(item.character), owned) === null)
                return 0;
        }
        return 1;
    }
    const entry = ownedEntryFor(item.id, item.isCharacterRelated === true ? textOf(item.character) : undefined,
                                owned);
    return entry === null ? 0 : grantedAmount(entry);
}

function isOwned(item, owned) {
    return ownedAmount(item, owned) > 0;
}

// The shop item the window shows on the home page for a background id: a "BG" item the user owns.
function ownedBackground(backgroundId, items, owned) {
    const list = listOf(items);
    for (let i = 0; i < list.length; ++i) {
        if (sameId(list[i].id, backgroundId) && list[i].category === "BG")
            return isOwned(list[i], owned) ? list[i] : null;
    }
    return null;
}

// state: { items, owned, wardrobeMode, selectedGroup, activeCharacter }
function filterItems(state) {
    const items = listOf(state.items);
    const kept = [];
    for (let i = 0; i < items.length; ++i) {
        const item = items[i];
        if (state.wardrobeMode) {
            if (ownedAmount(item, state.owned) <= 0)
                continue;
        } else if (item.shopVisible === false) {
            continue;
        }
        if (item.isCharacterRelated === true && textOf(item.character) !== textOf(state.activeCharacter))
            continue;
        const group = groupFor(item);
        if (state.selectedGroup === "Featured" ? group === "Gems" : group !== state.selectedGroup)
            continue;
        kept.push(item);
    }
    return kept;
}

function findFeaturedBundle(bundles, activeCharacter) {
    const list = listOf(bundles);
    for (let i = 0; i < list.length; ++i) {
        if (textOf(list[i].character) === textOf(activeCharacter))
            return bundleItem(list[i]);
    }
    return null;
}

// state: { selectedKey, wardrobeMode, selectedGroup, featuredBundle, filteredItems }
function findSelectedItem(state) {
    if (state.selectedKey === originalLookKey)
        return null;
    if (!state.wardrobeMode && state.selectedGroup === "Featured" && state.featuredBundle
            && keyFor(state.featuredBundle) === state.selectedKey)
        return state.featuredBundle;
    const list = listOf(state.filteredItems);
    for (let i = 0; i < list.length; ++i) {
        if (keyFor(list[i]) === state.selectedKey)
            return list[i];
    }
    return !state.wardrobeMode && list.length > 0 ? list[0] : null;
}

function findCatalogItem(key, items, bundles) {
    if (!key)
        return null;
    const list = listOf(items);
    for (let i = 0; i < list.length; ++i) {
        if (list[i].shopVisible !== false && keyFor(list[i]) === key)
            return list[i];
    }
    const bundleList = listOf(bundles);
    for (let j = 0; j < bundleList.length; ++j) {
        if ("bundle-" + idText(bundleList[j].id) === key)
            return bundleItem(bundleList[j]);
    }
    return null;
}

function previewParameters(item, items) {
    if (!item)
        return [];
    if (item.isBundle !== true)
        return listOf(item.parameters).slice();
    const catalog = listOf(items);
    const parameters = [];
    const ids = listOf(item.itemIds);
    for (let i = 0; i < ids.length; ++i) {
        for (let j = 0; j < catalog.length; ++j) {
            if (sameId(catalog[j].id, ids[i])) {
                const own = listOf(catalog[j].parameters);
                for (let k = 0; k < own.length; ++k)
                    parameters.push(own[k]);
                break;
            }
        }
    }
    return parameters;
}

function canPreview(item, items) {
    if (!item)
        return false;
    const group = groupFor(item);
    if (group === "Gems")
        return false;
    if (group === "Backgrounds")
        return textOf(item.imageUrl) !== "";
    return previewParameters(item, items).length > 0;
}

function isVideoBackground(item) {
    return !!item && groupFor(item) === "Backgrounds" && textOf(item.videoUrl) !== "";
}

function wholeNumber(value, locale) {
    return Number(value).toLocaleString(locale, "f", 0);
}

function priceText(item, locale) {
    if (!item)
        return "";
    if (item.purchaseKind === "external")
        return qsTr("$%1 · Mobile").arg(Number(item.price).toFixed(2));
    return qsTr("%1 Gems").arg(wholeNumber(item.price, locale));
}

// state: { wardrobeMode, activeCharacterName }
function itemDescription(item, state) {
    if (!item)
        return "";
    const description = textOf(item.description);
    if (description !== "" && description !== "default" && description !== "video")
        return description;
    if (item.isBundle === true)
        return qsTr("A set of %1 items for %2.").arg(listOf(item.itemIds).length).arg(state.activeCharacterName);
    const group = groupFor(item);
    if (group === "Accessories") {
        return state.wardrobeMode ? qsTr("Preview this item from %1's wardrobe.").arg(state.activeCharacterName)
                                  : qsTr("Try this accessory on %1 before purchasing.").arg(state.activeCharacterName);
    }
    if (isVideoBackground(item))
        return qsTr("Animated background loop for the launcher stage.");
    return group;
}

function gridColumns(width) {
    return Math.max(1, Math.min(4, Math.floor((width + 10) / 170)));
}

// The balance: the account's gems when known (0 counts), else the wish state's, else 0.
function balanceOf(resources, wish) {
    const gems = resources ? resources.numGems : undefined;
    if (gems !== undefined && gems !== null)
        return Number(gems);
    const wishGems = wish ? wish.gems : undefined;
    if (wishGems !== undefined && wishGems !== null)
        return Number(wishGems);
    return 0;
}

// state: { catalogAvailable, signedIn, balance, owned }
function canPurchase(item, state) {
    return state.catalogAvailable === true && !!item && item.purchaseKind === "backend"
           && item.serverAvailable === true && (item.isBundle === true || item.shopVisible !== false)
           && state.signedIn === true && !isOwned(item, state.owned) && state.balance >= Number(item.price);
}

// state: { catalogAvailable, signedIn, balance }, locale for the price
function purchaseLabel(item, state, locale) {
    if (state.catalogAvailable !== true)
        return qsTr("Shop unavailable");
    if (item && item.purchaseKind === "external")
        return qsTr("Available on mobile");
    if (state.signedIn !== true)
        return qsTr("Sign in to purchase");
    if (!item || item.serverAvailable !== true)
        return qsTr("Not in the live catalog");
    if (state.balance < Number(item.price))
        return qsTr("Not enough gems");
    return qsTr("Buy for %1 Gems").arg(wholeNumber(item.price, locale));
}

import QtQml
import Nuvel.Desktop

// What the components read of the application controller: the active character and the characters model
// with its asset entries. The real model holds the entries, so their change signals are the product's.
QtObject {
    property string activeCharacter: ""
    property CharactersModel characters: CharactersModel {}
}

// The setter rule shared by the controller and the models: a new value is stored, and its change signal
// emitted, only when it differs from the stored one. Qt's own equality decides: QString by exact UTF-16
// code units, QVariant by its equality operator, doubles by IEEE equality (NaN never equals anything, so a
// NaN is stored and signalled every time; -0.0 equals +0.0, so it is not stored), pointers by address.
// Nothing is validated, clamped or converted. GUI thread only, like the objects that use it.
#pragma once

namespace nuvel::desktop::models {

// Stores `value` and returns true when it differs from `stored`; otherwise leaves `stored` as it is.
template <class T>
bool store_if_changed(T& stored, const T& value) {
  if (stored == value) return false;
  stored = value;
  return true;
}

}  // namespace nuvel::desktop::models

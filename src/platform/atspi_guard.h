// A guard in front of the toolkit's screen-reader bridge (AT-SPI over the
// accessibility bus).
//
// The bridge of Qt 6.4 reads a second argument from every
// org.freedesktop.DBus.Properties call it receives; GetAll has only one, and
// the lookup crashes the program (a fault of the toolkit: a program of one
// label crashes the same way). A screen reader that asks GetAll would take
// the program down with it.
//
// The guard takes the bridge's place on the bus and passes every message on
// to it, except Properties calls without a property name: it answers those
// itself, GetAll with the properties of the Accessible interface read from
// the same accessible object (Name, Description, Locale, AccessibleId,
// ChildCount, Parent) and an empty set for the other interfaces, anything
// else with an error. The bridge connects when a screen reader turns
// accessibility on, so the guard is re-checked at every heartbeat.
#pragma once

namespace kv::platform {

// Puts the guard in front of the bridge when the bridge is on the bus and
// not guarded yet. Cheap when there is nothing to do. Returns whether the
// bridge is guarded after the call.
bool GuardAccessibilityBridge();

}  // namespace kv::platform

// The modal alert on X: a small dialog window drawn with cairo (the message
// in bold, the informative text below it, the buttons at the bottom right
// with the first, the default one, rightmost), asking the window manager to
// keep it above and to focus it. It blocks the main thread until answered,
// as a modal alert does: events for other windows wait until it is closed.
//
// Return picks the first button; Escape, closing the window (or another
// client destroying it), or losing the display picks the last one (the "cancel" of a two-button alert); Tab and
// the arrow keys move the focus between buttons and the space bar presses
// the focused one.
#pragma once

#include "platform/desktop/Desktop.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11Keys.h"
#include "platform/desktop/X11Screens.h"

namespace desktop::x11 {

size_t runAlert(Connection& x, const Keyboard& keyboard, const Alert& alert, const RootRect& screen);

}  // namespace desktop::x11

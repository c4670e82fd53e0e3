#pragma once
// The app's windows as assistive tools walk them: every top-level window of
// the app, titled, read as a window (a dialog where it is one) under its
// title rather than as an unnamed filler, and the open panel among the
// application's children, though it is a popup (which Qt leaves out), so a
// screen reader's "where am I" and its review of the app's windows find it.
class QObject;

namespace mirola::AppWindowsAccessible {

// Makes the app's windows and the application read so from now on; once is
// enough, more is harmless. Main thread.
void install();

}  // namespace mirola::AppWindowsAccessible

#pragma once
// TEST HOOK, off by default: lets the end-to-end tests drive and observe the real program, which has no
// command line. It is active only when one of these environment variables names a file.
//
// BORVEL_TEST_SCRIPT=path: a script of steps, one per line, carried out in order through the real controls.
//   host TEXT        the "Add a host" button, its input dialog answering TEXT
//   file PATH        the "Search and add files" button, its open-file dialog answering PATH
//   drop PATHS       files dropped on the file list (several paths separated by tabs)
//   click NAME       a click on the control named NAME (btnSendToSelHosts, btnQuit, ...); a disabled
//                    control gets no click, as with the mouse
//   send, quit       a click on btnSendToSelHosts, on btnQuit
//   close            the window's close box
//   wait-file PATH   waits until PATH exists (how a test says "go")
// Each click is queued only while the dispatch loop is idle and is handled by the window's own dispatch, like
// a user's click; the next step waits until it has been handled. While a script is set, the dialogs answer
// from the script (as cancelled when it gave no answer).
//
// BORVEL_TEST_ROWS=path: a snapshot of the four lists and of the messages shown, rewritten (atomically) after
// every change, and once more after the window has closed. Its lines are tab-separated; tabs, line feeds and
// backslashes inside texts are written as \t, \n and \\.
//   script   STEPS_DONE/STEPS
//   message  TITLE TEXT
//   note     TEXT                                  (a step that could not be carried out)
//   hosts    ROW STATE TEXT                        (and "files" alike)
//   uploads  ROW COLOUR NAME HOST SIZE PROGRESS    (and "downloads" alike; COLOUR none, green, red or r,g,b)
//   end      threads=N own=M                       (last snapshot: threads left, those of the program itself)
//
// While the hook is active, message boxes are recorded into the snapshot instead of being shown.
#include "frame/application.h"

namespace borvel {

struct MainWindow;

// Runs the dispatch loop until the window has closed, exactly like RunEventLoop; with the hook's variables
// set, the hook runs between the loop's turns.
void RunEventLoopWithTestHook(Application* application, MainWindow* window);

}  // namespace borvel

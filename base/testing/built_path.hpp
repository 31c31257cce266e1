#pragma once
// Where a test program finds the plug-ins and programs it loads or starts.
// Each <TARGET>_PATH macro is a call of qel_built_path() with the target's
// path relative to the folder of the program itself, so that a program finds
// the files of the build tree it was linked in, whichever tree compiled it.
// A global name: the suites' own namespaces (qel::...::testing among them)
// must not hide GoogleTest's `testing`.

// The folder of the running program joined with `relative`. The text lives
// as long as the program.
const char* qel_built_path(const char* relative);

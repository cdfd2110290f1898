#pragma once
// What the progress display needs to know about standard error. One file per
// platform answers it.

namespace tarnwick::cli {

// A person is watching: a bar may redraw itself in place.
bool stderr_is_terminal();

// Width of the terminal behind standard error, or 0 when it cannot be told.
int stderr_columns();

// Standard output is a terminal that takes escape codes (cursor moves,
// colour); never true for a file or a pipe.
bool stdout_takes_escapes();

}  // namespace tarnwick::cli

/*
 * Gives the line command its help as one fixed text, covering its commands, the forms of the
 * database URL, the source of the password and the exit status.
 */
#include "app/cli/line/line_command.h"

namespace tarnwick::cli {

// The text is a string literal, so the pointer stays valid for the whole run and must not be
// freed.
const char* line_help_text() {
  // The raw string starts right after the parenthesis, so no blank line comes first. Defaults such
  // as a STEP of 1 are typed in, so a change to them must be repeated here.
  return R"(Usage: tarnwick-cli line COMMAND URL ...
The database a line of stations shares: the pools their serial numbers come
from, each number's state (reserved, used or void, never handed out twice),
and one record per board. URL is sqlite:PATH for the stations of one PC, or
postgresql://[USER@]HOST[:PORT]/DATABASE for a line of PCs; the password
comes from ~/.pgpass, PGPASSFILE or PGPASSWORD, never from the URL.

  line init URL      make the tables (or bring older ones up to date)
  line pool URL POOL --counter START[:STEP]
                     make a pool that counts from START by STEP (default 1)
  line import-serials URL POOL CSV
                     make a pool of the numbers in CSV (the first column of
                     each line, decimal or 0x hex), or add them to it; a
                     number that is in the pool already, or twice in CSV,
                     refuses the whole file
  line report URL [--since TIME] [--json]
                     per station and slot: boards, ok, failed by kind, yield,
                     boards per hour, mean seconds, numbers still reserved,
                     voids; TIME is UTC, 2024-06-11 or 2024-06-11T09:00
  line serve URL [--serve [ADDR:]PORT]
                     a page of every station of the line with its slots'
                     last boards, from the records of the last day, until
                     Ctrl-C (default 127.0.0.1:8330; read-only)

Stations use the line with 'tarnwick-cli station --line URL', and take its
numbers with --stamp ADDR:LEN=line:POOL.

Exit status: 0 when done; 2 for a bad command line or what the line refused.
)";
}

}  // namespace tarnwick::cli

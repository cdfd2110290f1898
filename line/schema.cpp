#include "line/schema.h"

namespace tarnwick::line {

std::vector<std::vector<std::string>> schema_steps(const std::string& integer, const std::string& real) {
  const std::string& I = integer;
  return {{
      // The numbers themselves: (pool, value) is the key, so a number is in
      // the table once whatever the stations do; its state moves from
      // reserved to used or void, never back.
      "CREATE TABLE pools (name TEXT PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('counter', 'list')), start " + I +
          " NOT NULL DEFAULT 0, step " + I + " NOT NULL DEFAULT 1 CHECK (step > 0), next_position " + I +
          " NOT NULL DEFAULT 0)",
      "CREATE TABLE pool_values (pool TEXT NOT NULL REFERENCES pools (name), position " + I + " NOT NULL, value " + I +
          " NOT NULL, PRIMARY KEY (pool, position), UNIQUE (pool, value))",
      "CREATE TABLE serials (pool TEXT NOT NULL REFERENCES pools (name), value " + I +
          " NOT NULL, state TEXT NOT NULL CHECK (state IN ('reserved', 'used', 'void')), station TEXT NOT NULL, "
          "slot TEXT, reserved_at TEXT NOT NULL, finished_at TEXT, record_id TEXT UNIQUE, PRIMARY KEY (pool, value))",
      "CREATE INDEX serials_station ON serials (station, state)",
      // One record per board: the station's record id is the key, so a
      // record sent again after a lost answer is kept once; and one record
      // per number.
      "CREATE TABLE records (record_id TEXT PRIMARY KEY, station TEXT NOT NULL, slot TEXT NOT NULL, pool TEXT, "
      "serial_number " +
          I + ", result TEXT NOT NULL, error_kind TEXT, seconds " + real +
          " NOT NULL, started_at TEXT NOT NULL, finished_at TEXT NOT NULL, record TEXT NOT NULL, UNIQUE (pool, "
          "serial_number))",
      "CREATE INDEX records_finished ON records (finished_at)",
  }};
}

}  // namespace tarnwick::line

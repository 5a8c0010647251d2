-- The text of recordVPD export --json, built by SQLite itself: each row one
-- object, sqlite3 -list ending each with a line feed.
SELECT CASE WHEN serial = (SELECT min(serial) FROM adapters) THEN '[' || char(10) ELSE '' END
    || '  {' || char(10) || '    "serial": ' || json_quote(serial)
    || ',' || char(10) || '    "part": ' || json_quote(part)
    || ',' || char(10) || '    "pcb": ' || json_quote(pcb)
    || ',' || char(10) || '    "ports": ' || ports
    || ',' || char(10) || '    "base_mac": ' || json_quote(printf('%012X', base_mac))
    || ',' || char(10) || '    "state": ' || json_quote(state)
    || ',' || char(10) || '    "reserved_station": ' || json_quote(reserved_station)
    || ',' || char(10) || '    "reserved_at": ' || json_quote(reserved_at)
    || ',' || char(10) || '    "station": ' || json_quote(station)
    || ',' || char(10) || '    "recorded_at": ' || json_quote(recorded_at)
    || ',' || char(10) || '    "image_sha256": ' || json_quote(image_sha256)
    || ',' || char(10) || '    "voided_at": ' || json_quote(voided_at)
    || ',' || char(10) || '    "void_reason": ' || json_quote(void_reason)
    || ',' || char(10) || '    "taken_over_from": ' || json_quote(taken_over_from)
    || char(10) || '  }' || CASE WHEN serial = (SELECT max(serial) FROM adapters) THEN char(10) || ']' ELSE ',' END
FROM adapters ORDER BY serial;

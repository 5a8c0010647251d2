-- The text of recordVPD export --json, built by PostgreSQL itself: each row
-- one object, psql -At ending each with a line feed.
SELECT CASE WHEN serial = (SELECT min(serial) FROM adapters) THEN E'[\n' ELSE '' END
    || E'  {\n    "serial": ' || coalesce(to_json(serial)::text, 'null')
    || E',\n    "part": ' || coalesce(to_json(part)::text, 'null')
    || E',\n    "pcb": ' || coalesce(to_json(pcb)::text, 'null')
    || E',\n    "ports": ' || ports
    || E',\n    "base_mac": ' || to_json(upper(lpad(to_hex(base_mac), 12, '0')))::text
    || E',\n    "state": ' || coalesce(to_json(state)::text, 'null')
    || E',\n    "reserved_station": ' || coalesce(to_json(reserved_station)::text, 'null')
    || E',\n    "reserved_at": ' || coalesce(to_json(reserved_at)::text, 'null')
    || E',\n    "station": ' || coalesce(to_json(station)::text, 'null')
    || E',\n    "recorded_at": ' || coalesce(to_json(recorded_at)::text, 'null')
    || E',\n    "image_sha256": ' || coalesce(to_json(image_sha256)::text, 'null')
    || E',\n    "voided_at": ' || coalesce(to_json(voided_at)::text, 'null')
    || E',\n    "void_reason": ' || coalesce(to_json(void_reason)::text, 'null')
    || E',\n    "taken_over_from": ' || coalesce(to_json(taken_over_from)::text, 'null')
    || E'\n  }' || CASE WHEN serial = (SELECT max(serial) FROM adapters) THEN E'\n]' ELSE ',' END
FROM adapters ORDER BY serial

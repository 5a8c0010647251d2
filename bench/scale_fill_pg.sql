-- The same ledger as scale_fill_sqlite.sql, on PostgreSQL.
SET synchronous_commit = off;
BEGIN;
INSERT INTO adapters (serial, part, pcb, ports, base_mac, state, reserved_station, reserved_at, station,
                      recorded_at, image_sha256, image_fields)
SELECT 'VT' || lpad(i::text, 11, '0'), 'VNA-2P25-0100', 'B3', 4, 2889187590144 + 4 * i,
       CASE WHEN i % 100 = 99 THEN 'reserved' ELSE 'recorded' END,
       'station-' || lpad((i % 16)::text, 2, '0'),
       to_char(to_timestamp(1735689600 + i * 90) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       CASE WHEN i % 100 = 99 THEN NULL ELSE 'station-' || lpad((i % 16)::text, 2, '0') END,
       CASE WHEN i % 100 = 99 THEN NULL
            ELSE to_char(to_timestamp(1735689600 + i * 90 + 600) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"') END,
       CASE WHEN i % 100 = 99 THEN NULL
            ELSE lpad(to_hex(i), 16, '0') || lpad(to_hex(i * 7), 16, '0') || lpad(to_hex(i * 13), 16, '0') || lpad(to_hex(i * 31), 16, '0') END,
       CASE WHEN i % 100 = 99 THEN NULL ELSE 'PN=VNA-2P25-0100' || chr(10) || 'SN=VT' || lpad(i::text, 11, '0') END
FROM generate_series(0, 999999) AS i;
INSERT INTO addresses (mac, serial, port)
SELECT base_mac + p - 1, serial, p FROM adapters, generate_series(1, 4) AS p;
UPDATE pools SET next_mac = (SELECT max(mac) + 1 FROM addresses);
COMMIT;
VACUUM ANALYZE adapters;
VACUUM ANALYZE addresses;

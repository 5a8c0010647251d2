-- A factory's years in an SQLite ledger made by recordVPD init and pool add:
-- 1,000,000 adapters of 4 ports (4,000,000 addresses), one in a hundred still
-- reserved, 16 stations, one adapter every 90 seconds from 2025-01-01.
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO adapters (serial, part, pcb, ports, base_mac, state, reserved_station, reserved_at, station,
                      recorded_at, image_sha256, image_fields)
SELECT printf('VT%011d', i), 'VNA-2P25-0100', 'B3', 4, 2889187590144 + 4 * i,
       CASE WHEN i % 100 = 99 THEN 'reserved' ELSE 'recorded' END,
       printf('station-%02d', i % 16),
       strftime('%Y-%m-%dT%H:%M:%SZ', 1735689600 + i * 90, 'unixepoch'),
       CASE WHEN i % 100 = 99 THEN NULL ELSE printf('station-%02d', i % 16) END,
       CASE WHEN i % 100 = 99 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', 1735689600 + i * 90 + 600, 'unixepoch') END,
       CASE WHEN i % 100 = 99 THEN NULL ELSE printf('%016x%016x%016x%016x', i, i * 7, i * 13, i * 31) END,
       CASE WHEN i % 100 = 99 THEN NULL ELSE 'PN=VNA-2P25-0100' || char(10) || 'SN=' || printf('VT%011d', i) END
FROM n;
INSERT INTO addresses (mac, serial, port)
SELECT base_mac + p.port - 1, serial, p.port FROM adapters, (SELECT 1 AS port UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4) p;
UPDATE pools SET next_mac = (SELECT max(mac) + 1 FROM addresses);
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);

-- The ledger's two roles on PostgreSQL and what each may do, for psql:
--
--   psql -d ledger -v admin=createvpd_admin -v station=createvpd_station \
--     -f /usr/share/createvpd-ledger/roles.sql
--
-- run by a superuser (or a role with CREATEROLE that owns the database),
-- connected to the ledger's own database; the two -v are optional, and those
-- are their defaults. The ledger's tables live in the session's current
-- schema, public unless the search_path says otherwise, as recordVPD's own.
--
-- The admin role owns the tables: it runs 'recordVPD init', 'upgrade' and
-- 'pool add'. The station role may run next, record, void, find, export and
-- pool list, and nothing else: it cannot add a pool, make or change tables,
-- or change an adapter's serial number, port count or block.
--
-- Grants on tables are made for the tables and columns there are, so run it
-- once before 'recordVPD init' (the roles, the database, the schema), then
-- again after init and after every 'recordVPD upgrade' (the tables). It can
-- be run any number of times: each run takes the station's rights on the
-- ledger's tables away, then grants what this file names, in one transaction.
-- The roles are made without a password: give each one with \password.
\set ON_ERROR_STOP on
\if :{?admin}
\else
  \set admin createvpd_admin
\endif
\if :{?station}
\else
  \set station createvpd_station
\endif

BEGIN;

-- A station's role with more rights than these grants would defeat them.
SELECT :'admin' = :'station' AS same_role,
       EXISTS (SELECT FROM pg_roles WHERE rolname = :'station'
               AND (rolsuper OR rolcreaterole OR rolcreatedb OR rolbypassrls)) AS privileged_station
\gset
\if :same_role
  DO $$ BEGIN RAISE EXCEPTION 'roles.sql: the admin and the station must be two roles'; END $$;
\endif
\if :privileged_station
  DO $$ BEGIN RAISE EXCEPTION 'roles.sql: the station''s role is a superuser, or may create roles or databases or bypass row security: use a role of its own'; END $$;
\endif

SELECT format('CREATE ROLE %I LOGIN', name)
  FROM unnest(ARRAY[:'admin', :'station']) AS name
 WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = name)
\gexec

-- Only the ledger's roles connect; only the admin makes tables.
SELECT format('REVOKE ALL ON DATABASE %I FROM PUBLIC', current_database())
\gexec
SELECT format('GRANT CONNECT ON DATABASE %I TO %I, %I', current_database(), :'admin', :'station')
\gexec
SELECT format('REVOKE CREATE ON SCHEMA %I FROM PUBLIC', current_schema())
\gexec
SELECT format('GRANT USAGE, CREATE ON SCHEMA %I TO %I', current_schema(), :'admin')
\gexec
SELECT format('GRANT USAGE ON SCHEMA %I TO %I', current_schema(), :'station')
\gexec

-- The ledger's tables, where init (run by whichever role) made them.
CREATE TEMPORARY TABLE ledger_tables ON COMMIT DROP AS
SELECT name, to_regclass(format('%I.%I', current_schema(), name)) AS relation
  FROM unnest(ARRAY['pools', 'adapters', 'addresses', 'ledger_version']) AS name;
DELETE FROM ledger_tables WHERE relation IS NULL;

SELECT format('ALTER TABLE %s OWNER TO %I', relation, :'admin')
  FROM ledger_tables JOIN pg_class c ON c.oid = relation
 WHERE c.relowner <> (SELECT oid FROM pg_roles WHERE rolname = :'admin')
\gexec
SELECT format('REVOKE ALL ON %s FROM PUBLIC, %I', relation, :'station')
  FROM ledger_tables
\gexec

-- What the station's commands need, and no more:
--   every command reads the tables, and the version from ledger_version;
--   a writer (next, record, void) first runs LOCK TABLE addresses IN SHARE
--   ROW EXCLUSIVE MODE, which takes UPDATE on the whole table;
--   next inserts an adapter and its addresses, moves the pool's next_mac
--   and, taking a reservation over, its station, time and taken_over_from;
--   record and void change the adapter's state and what they keep of it.
WITH wanted (name, privilege, columns) AS (VALUES
    ('pools', 'SELECT', NULL),
    ('pools', 'UPDATE', ARRAY['next_mac']),
    ('adapters', 'SELECT', NULL),
    ('adapters', 'INSERT', NULL),
    ('adapters', 'UPDATE', ARRAY['part', 'pcb', 'state', 'reserved_station', 'reserved_at', 'station',
                                 'recorded_at', 'image_sha256', 'image_fields', 'voided_at', 'void_reason',
                                 'taken_over_from']),
    ('addresses', 'SELECT', NULL),
    ('addresses', 'INSERT', NULL),
    ('addresses', 'UPDATE', NULL),
    ('ledger_version', 'SELECT', NULL)),
present AS (
  SELECT w.privilege, t.relation, w.columns IS NULL AS whole,
         (SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum)
            FROM pg_attribute a
           WHERE a.attrelid = t.relation AND a.attname = ANY (w.columns) AND NOT a.attisdropped) AS columns
    FROM wanted w JOIN ledger_tables t USING (name))
SELECT CASE WHEN whole THEN format('GRANT %s ON %s TO %I', privilege, relation, :'station')
            ELSE format('GRANT %s (%s) ON %s TO %I', privilege, columns, relation, :'station') END
  FROM present
 WHERE whole OR columns IS NOT NULL
\gexec

SELECT count(*) = 0 AS no_tables FROM ledger_tables
\gset
COMMIT;

\if :no_tables
  \echo 'roles.sql: the roles are ready, the ledger''s tables not yet: run recordVPD init as' :admin 'and then this file again'
\else
  \echo 'roles.sql:' :station 'may run next, record, void, find, export and pool list;' :admin 'owns the tables'
\endif

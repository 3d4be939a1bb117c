-- The tables of the station server's database that fwagent uses: a test
-- copy of the columns it reads and writes. The station server owns the real
-- schema.

-- One row per device. props is the device's property map: a JSON object
-- whose member values are all strings. updated is milliseconds since the
-- Unix epoch. Columns are nullable so that tests can store what a broken
-- record would hold.
CREATE TABLE IF NOT EXISTS device (
  teskid  INT UNSIGNED NOT NULL PRIMARY KEY,
  props   LONGTEXT NULL,
  updated BIGINT NULL,
  created DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Access tokens issued by the station server and by fwagent for itself.
-- valid is in whole seconds since 1970-01-01 UTC.
CREATE TABLE IF NOT EXISTS tokens (
  id    BIGINT UNSIGNED NOT NULL PRIMARY KEY,
  app   VARCHAR(64) NOT NULL,
  login BIGINT UNSIGNED NOT NULL,
  name  VARCHAR(255) NOT NULL,
  valid BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

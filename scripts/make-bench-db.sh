#!/usr/bin/env bash
# Makes a database for the dump benchmarks, of about the given size in MB
# (data, as the server counts it), on a private MariaDB instance.
#
#   scripts/make-bench-db.sh [size_mb] [database] [instance]
#
# Defaults: 1000 MB, database "dumpbench_<size>", instance "bench" (its own
# server, see scripts/db.sh, so the test server is left alone). Tables in
# MyISAM and InnoDB with the kinds of columns a restaurant system holds: order
# rows, items with JSON, captured SQL text with quotes, and binary pictures.
# Rows are made on the server: a small seed, then INSERT ... SELECT doublings
# with fresh random values, then one partial step to land near the size.
set -euo pipefail

size_mb=${1:-1000}
db=${2:-dumpbench_$size_mb}
instance=${3:-bench}
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/db.sh" start "$instance" >/dev/null
eval "$(bash "$root/scripts/db.sh" env "$instance")"
# Made by the server's administrator; the agent's account "norvik" gets on it
# what a restaurant grants it on "comanda" (scripts/db.sh), so that the
# benchmark reads it as the agent would.
sql() {
  mariadb --no-defaults --protocol=socket --socket="$SYNCORA_DB_SOCKET" -uroot \
    --batch --skip-column-names "$@"
}

target=$((size_mb * 1024 * 1024))
sql -e "DROP DATABASE IF EXISTS \`$db\`; CREATE DATABASE \`$db\`"
for host in localhost 127.0.0.1 %; do
  sql -e "GRANT SELECT, INSERT, UPDATE, DELETE, SHOW VIEW ON \`$db\`.* TO 'norvik'@'$host'"
done

# Each doubling draws new values, so the data is as varied as real data and
# compresses like it.
sql "$db" <<'SQL'
SET NAMES utf8mb4;
CREATE TABLE pedidos (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  mesa SMALLINT, garcom VARCHAR(40), cliente VARCHAR(80),
  valor DECIMAL(12,2), desconto FLOAT, taxa DOUBLE,
  aberto DATETIME, fechado TIMESTAMP NULL DEFAULT NULL, dia DATE,
  status ENUM('aberto','fechado','cancelado'), formas SET('dinheiro','cartao','pix'),
  flags BIT(8), obs TEXT CHARACTER SET utf8mb4,
  KEY (dia)
) ENGINE=InnoDB DEFAULT CHARSET=latin1;
CREATE TABLE itens (
  id INT AUTO_INCREMENT PRIMARY KEY, pedido BIGINT, produto INT,
  qtd DECIMAL(10,3), preco DECIMAL(10,2), obs VARCHAR(120), extra JSON
) ENGINE=MyISAM DEFAULT CHARSET=latin1;
CREATE TABLE sqllog_hist (
  COD INT AUTO_INCREMENT PRIMARY KEY, SQLTEXT TEXT, DATAHORA DATETIME
) ENGINE=MyISAM DEFAULT CHARSET=latin1;
CREATE TABLE fotos (
  id INT AUTO_INCREMENT PRIMARY KEY, nome VARCHAR(60), hash BINARY(16), img BLOB
) ENGINE=InnoDB DEFAULT CHARSET=latin1;
SQL

# One INSERT ... SELECT per table, drawing `limit` new rows from its own rows.
grow() {
  local limit=$1
  sql "$db" <<SQL
SET NAMES utf8mb4;
INSERT INTO pedidos (mesa, garcom, cliente, valor, desconto, taxa, aberto, fechado, dia, status,
                     formas, flags, obs)
SELECT FLOOR(RAND() * 60), CONCAT('Garçom ', FLOOR(RAND() * 30)),
       CONCAT('Cliente ', FLOOR(RAND() * 100000), IF(RAND() < 0.3, ' D''Ávila', '')),
       ROUND(RAND() * 900, 2), RAND() * 10, RAND() * 0.15,
       NOW() - INTERVAL FLOOR(RAND() * 1000000) MINUTE,
       IF(RAND() < 0.9, NOW() - INTERVAL FLOOR(RAND() * 1000000) MINUTE, NULL),
       CURDATE() - INTERVAL FLOOR(RAND() * 900) DAY,
       ELT(1 + FLOOR(RAND() * 3), 'aberto', 'fechado', 'cancelado'),
       ELT(1 + FLOOR(RAND() * 3), 'dinheiro', 'cartao,pix', 'dinheiro,pix'),
       FLOOR(RAND() * 256),
       IF(RAND() < 0.5, CONCAT('Sem cebola, ponto da carne: ', ELT(1 + FLOOR(RAND() * 3), 'mal',
          'médio', 'bem'), ' \\\\ mesa ', FLOOR(RAND() * 60), ' ☺'), NULL)
FROM pedidos LIMIT $limit;
INSERT INTO itens (pedido, produto, qtd, preco, obs, extra)
SELECT FLOOR(RAND() * 1000000), FLOOR(RAND() * 5000), ROUND(RAND() * 5, 3), ROUND(RAND() * 120, 2),
       IF(RAND() < 0.4, CONCAT('Observação ', FLOOR(RAND() * 1000)), ''),
       JSON_OBJECT('ponto', FLOOR(RAND() * 3), 'adicionais', JSON_ARRAY(FLOOR(RAND() * 50),
                   FLOOR(RAND() * 50)), 'nota', CONCAT('"', FLOOR(RAND() * 10), '"'))
FROM itens LIMIT $limit;
INSERT INTO sqllog_hist (SQLTEXT, DATAHORA)
SELECT CONCAT('UPDATE mesas SET STATUS=''', ELT(1 + FLOOR(RAND() * 3), 'L', 'O', 'F'),
              ''', OBS=''Cliente ', FLOOR(RAND() * 100000), ' pediu \\\\''sem sal\\\\''''',
              ', TOTAL=', ROUND(RAND() * 900, 2), ' WHERE CODIGO=', FLOOR(RAND() * 60),
              ' AND DATA=''', CURDATE() - INTERVAL FLOOR(RAND() * 900) DAY, ''';'),
       NOW() - INTERVAL FLOOR(RAND() * 1000000) MINUTE
FROM sqllog_hist LIMIT $limit;
INSERT INTO fotos (nome, hash, img)
SELECT CONCAT('produto_', FLOOR(RAND() * 5000), '.jpg'), UNHEX(MD5(RAND())),
       CONCAT(RANDOM_BYTES(64), REPEAT(CHAR(FLOOR(RAND() * 256)), 64), RANDOM_BYTES(64))
FROM fotos LIMIT $(( (limit + 3) / 4 ));
SQL
}

# Seed: one row each, then doublings.
sql "$db" -e "INSERT INTO pedidos (mesa) VALUES (1); INSERT INTO itens (pedido) VALUES (1);
  INSERT INTO sqllog_hist (SQLTEXT) VALUES ('SELECT 1'); INSERT INTO fotos (nome) VALUES ('x')"

data_size() {
  sql "$db" -e "ANALYZE TABLE pedidos, itens, sqllog_hist, fotos" >/dev/null
  sql -e "SELECT SUM(DATA_LENGTH) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db'"
}
rows() { sql "$db" -e "SELECT COUNT(*) FROM pedidos"; }

size=$(data_size)
while [ $((size * 2)) -le "$target" ] || [ "$(rows)" -lt 1024 ]; do
  grow "$(rows)"
  size=$(data_size)
done
if [ "$size" -lt "$target" ]; then
  # The last step adds the share of rows that is still missing.
  grow "$(( $(rows) * (target - size) / size ))"
  size=$(data_size)
fi
sql -e "SELECT TABLE_NAME, ENGINE, TABLE_ROWS, ROUND(DATA_LENGTH / 1048576) AS data_mb
        FROM information_schema.TABLES WHERE TABLE_SCHEMA = '$db'" >&2
echo "$db: $((size / 1048576)) MB of data" >&2

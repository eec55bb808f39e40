# shellcheck shell=bash
# CM's database files: mariadb-install-db makes the data folder in the background while the
# other first-boot steps run; the database service (services.d/mariadb) waits for
# /run/lab/mariadb-install.rc, which holds its exit status.
datadir=/qvdata/server/cmenv/mysql/data
install -d -o mysql -g adm -m 2750 /var/log/mysql
install -d -o mysql -g mysql -m 750 "$datadir"
(
  rc=0
  mariadb-install-db --user=mysql --datadir="$datadir" --skip-test-db >/var/log/mysql/install.log 2>&1 ||
    rc=$?
  echo "$rc" >/run/lab/mariadb-install.rc
) </dev/null &
